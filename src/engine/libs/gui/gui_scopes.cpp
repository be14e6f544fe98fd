/*
 * Wraps the GUI library's begin and end calls so that what a begin opens is noted on the shared
 * scope stack under the name of its closer. A begin first refuses calls made while drawing is off
 * and input the library would stop on, then calls the library and opens the scope; the matching
 * end calls the library only when CloseScope returns true. Canvases, panels and sub canvases also
 * raise a visibility counter before any check and lower it after every close, so their begin and
 * end must pair even when nothing was opened. ArcImage stands apart: it clips a textured wedge on
 * the CPU and writes the triangles straight into the window's draw list.
 */
#include "gui/gui_scopes.h"

#include "gui/gui_state.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace NZyrGui
{
namespace
{
// NoBringToFrontOnFocus keeps a click on a canvas from raising it over the windows drawn above it.
constexpr ImGuiWindowFlags kCanvasFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                          ImGuiWindowFlags_NoCollapse;
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
// Panel margins in pixels and rounding of a panel's corners.
constexpr f32 kPanelMargin = 8.0f;
constexpr f32 kPanelRounding = 9.0f;
constexpr u64 kMaxSubWindows = 32;
// The style variables a canvas and a panel push.
constexpr int kPushedStyleVars = 3;

// The window flags a caller may set: the library keeps the higher bits for its own child, tooltip, popup and menu
// windows and stops the program on some of their mixes.
constexpr i32 kPublicWindowFlags = (1 << 23) - 1;
// A full turn in radians, the widest sweep an arc image draws.
constexpr f32 kFullTurn = 6.2831855f;
// Mouse buttons the library knows.
constexpr i32 kMouseButtons = 5;

i32 PublicFlags(i32 windowFlags)
{
    // Keeps bits 0 to 22: 0x1000001 becomes 1, and -1 becomes 0x7FFFFF.
    return windowFlags & kPublicWindowFlags;
}

// The mouse button of a popup call, the right button for one the library does not know.
i32 PopupButton(i32 mouseButton)
{
    // The result is passed on as popup flags, whose low bits hold the button; an unchecked larger
    // number would set other flags there. Both 7 and -1 give 1.
    return mouseButton >= 0 && mouseButton < kMouseButtons ? mouseButton : 1;
}

// The library stops the program on windows, menus, popups and child windows without a name (an empty identifier
// is the window's own); here they are refused quietly.
bool Nameless(const char* name)
{
    return name == nullptr || name[0] == '\0';
}

// True while a scope closed by closer is open anywhere on the stack.
bool IsScopeOpen(const char* closer)
{
    // Compares the text of the names, not their pointers, so equal names match wherever they are
    // stored.
    for (u64 i = 0; i < GetScopeDepth(); ++i)
        if (std::string(GetScopeName(i)) == closer)
            return true;
    return false;
}

// Menu bars do not nest: the library stops the program on a second one before the first ends.
bool MenuBarOpen()
{
    // The whole stack is searched, so a menu bar still open in an outer window also refuses one in
    // a window opened inside it.
    return IsScopeOpen("EndMenuBar") || IsScopeOpen("EndMainMenuBar");
}

ImVec2 ToIm(SVec2 v)
{
    return ImVec2(v.x, v.y);
}

// The four reals of a packed 0xAABBGGRR colour, red first.
ImVec4 UnpackColour(u32 colour)
{
    // 0x80FF0000 gives red 0, green 0, blue 1 and alpha 128 / 255, about 0.5.
    return ImVec4(static_cast<f32>(colour & 0xFF) / 255.0f, static_cast<f32>((colour >> 8) & 0xFF) / 255.0f,
                  static_cast<f32>((colour >> 16) & 0xFF) / 255.0f, static_cast<f32>((colour >> 24) & 0xFF) / 255.0f);
}

// Notes the mouse over the window just opened as over the GUI, unless it takes no input.
void NoteMouseOver(i32 windowFlags)
{
    // Must run while the new window is current, because the library answers for the current
    // window. The flag is only raised here, so a window without the mouse does not undo what
    // another one noted.
    if ((windowFlags & kWindowNoInputs) == 0 && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows))
        ImGui::GetIO().WantCaptureMouse = true;
}

// Keeps position and size as the caller passed them, not as the library laid the window out; the
// two can differ with auto-resize.
void RecordWindow(SVec2 position, SVec2 size, const ImVec4& background)
{
    SGuiState& state = GetState();
    state.lastWindowPosition = position;
    state.lastWindowSize = size;
    state.lastBackground[0] = background.x;
    state.lastBackground[1] = background.y;
    state.lastBackground[2] = background.z;
    state.lastBackground[3] = background.w;
}

// Holds one cursor for each open sub canvas. It is pushed and popped together with the subWindows
// count, and the pop has to stay behind the CloseScope test because back() on an empty vector is
// undefined.
std::vector<ImVec2>& SavedCursors()
{
    static std::vector<ImVec2> saved;
    return saved;
}

// One point of a clipped polygon with its texture coordinate.
struct SArcPoint
{
    ImVec2 p;
    ImVec2 uv;
};

// Clips a convex polygon to the half plane of points whose coordinate axis is on the kept side of limit.
void ClipAgainst(std::vector<SArcPoint>& polygon, int axis, f32 limit, bool keepBelow)
{
    // Walks the edges a to b, the last one wrapping round to the first point. A point on the kept
    // side is copied, and an edge that changes sides adds the point where it crosses the limit. An
    // empty polygon stays empty.
    std::vector<SArcPoint> out;
    // Axis 0 reads x and axis 1 reads y, which relies on the two being adjacent in ImVec2. Points
    // exactly on the limit count as inside.
    auto inside = [&](const SArcPoint& a) { return keepBelow ? (&a.p.x)[axis] <= limit : (&a.p.x)[axis] >= limit; };
    for (size_t i = 0; i < polygon.size(); ++i)
    {
        const SArcPoint& a = polygon[i];
        const SArcPoint& b = polygon[(i + 1) % polygon.size()];
        if (inside(a))
            out.push_back(a);
        if (inside(a) != inside(b))
        {
            // The ends lie on different sides, so the divisor is not zero. With a at -2, b at 6
            // and the limit 0, t is 2 / 8 = 0.25, and the texture coordinate moves the same
            // quarter of the way.
            const f32 t = (limit - (&a.p.x)[axis]) / ((&b.p.x)[axis] - (&a.p.x)[axis]);
            out.push_back({ImVec2(a.p.x + (b.p.x - a.p.x) * t, a.p.y + (b.p.y - a.p.y) * t),
                           ImVec2(a.uv.x + (b.uv.x - a.uv.x) * t, a.uv.y + (b.uv.y - a.uv.y) * t)});
        }
    }
    polygon.swap(out);
}
} // namespace

bool Begin(const char* name, bool* open, i32 windowFlags)
{
    windowFlags = PublicFlags(windowFlags);
    if (!IsDrawing() || Nameless(name))
        return false;
    const bool visible = ImGui::Begin(name, open, windowFlags);
    // The library wants an End for every Begin, even when the window is collapsed and Begin
    // returned false, so the scope is opened whatever visible says. A refused call returns the
    // same false but opens no scope.
    OpenScope("End");
    NoteMouseOver(windowFlags);
    return visible;
}

void End()
{
    // The test keeps an End without an open window from reaching the library.
    if (CloseScope("End"))
        ImGui::End();
}

bool BeginChild(const char* name, SVec2 size, bool border, i32 windowFlags)
{
    windowFlags = PublicFlags(windowFlags);
    if (!IsDrawing() || Nameless(name))
        return false;
    const bool visible = ImGui::BeginChild(name, ToIm(size), border, windowFlags);
    OpenScope("EndChild");
    NoteMouseOver(windowFlags);
    return visible;
}

void EndChild()
{
    if (CloseScope("EndChild"))
        ImGui::EndChild();
}

bool BeginChildFrame(const char* name, SVec2 size, i32 windowFlags)
{
    windowFlags = PublicFlags(windowFlags);
    if (!IsDrawing() || Nameless(name))
        return false;
    // GetID hashes the name with the current id stack, so the same name under another pushed id is
    // another frame.
    const bool visible = ImGui::BeginChildFrame(ImGui::GetID(name), ToIm(size), windowFlags);
    OpenScope("EndChildFrame");
    NoteMouseOver(windowFlags);
    return visible;
}

void EndChildFrame()
{
    if (CloseScope("EndChildFrame"))
        ImGui::EndChildFrame();
}

void BeginGroup()
{
    if (!IsDrawing())
        return;
    ImGui::BeginGroup();
    OpenScope("EndGroup");
}

void EndGroup()
{
    if (CloseScope("EndGroup"))
        ImGui::EndGroup();
}

bool BeginMainMenuBar()
{
    // The library call stands last because it is the one that opens something. Unlike with Begin,
    // a false result means there is nothing to end, so no scope is recorded.
    if (!IsDrawing() || MenuBarOpen() || !ImGui::BeginMainMenuBar())
        return false;
    OpenScope("EndMainMenuBar");
    return true;
}

void EndMainMenuBar()
{
    if (CloseScope("EndMainMenuBar"))
        ImGui::EndMainMenuBar();
}

bool BeginMenuBar()
{
    // The library also returns false when the current window was opened without the menu bar flag.
    if (!IsDrawing() || MenuBarOpen() || !ImGui::BeginMenuBar())
        return false;
    OpenScope("EndMenuBar");
    return true;
}

void EndMenuBar()
{
    if (CloseScope("EndMenuBar"))
        ImGui::EndMenuBar();
}

bool BeginMenu(const char* label, bool enabled)
{
    if (!IsDrawing() || Nameless(label) || !ImGui::BeginMenu(label, enabled))
        return false;
    OpenScope("EndMenu");
    return true;
}

void EndMenu()
{
    if (CloseScope("EndMenu"))
        ImGui::EndMenu();
}

bool BeginPopup(const char* name)
{
    if (!IsDrawing() || Nameless(name) || !ImGui::BeginPopup(name))
        return false;
    OpenScope("EndPopup");
    return true;
}

bool BeginPopupContextItem(const char* name, i32 mouseButton)
{
    // The library would take a null name as the last item's own id; here it is refused like an
    // empty one.
    if (!IsDrawing() || Nameless(name) || !ImGui::BeginPopupContextItem(name, PopupButton(mouseButton)))
        return false;
    // The popup begins share this closer name, so EndPopup serves each kind.
    OpenScope("EndPopup");
    return true;
}

bool BeginPopupContextVoid(const char* name, i32 mouseButton)
{
    if (!IsDrawing() || !ImGui::BeginPopupContextVoid(name, PopupButton(mouseButton)))
        return false;
    OpenScope("EndPopup");
    return true;
}

bool BeginPopupContextWindow(bool alsoOverItems, const char* name, i32 mouseButton)
{
    // The button fills the low bits and the over-items choice adds one flag: button 9 with
    // alsoOverItems set gives plain 1, the right button, over items too.
    const ImGuiPopupFlags flags = PopupButton(mouseButton) | (alsoOverItems ? 0 : ImGuiPopupFlags_NoOpenOverItems);
    if (!IsDrawing() || !ImGui::BeginPopupContextWindow(name, flags))
        return false;
    OpenScope("EndPopup");
    return true;
}

bool BeginPopupModal(const char* name, bool* open, i32 windowFlags)
{
    if (!IsDrawing() || Nameless(name) || !ImGui::BeginPopupModal(name, open, PublicFlags(windowFlags)))
        return false;
    OpenScope("EndPopup");
    return true;
}

void EndPopup()
{
    if (CloseScope("EndPopup"))
        ImGui::EndPopup();
}

void BeginTooltip()
{
    if (!IsDrawing())
        return;
    ImGui::BeginTooltip();
    OpenScope("EndTooltip");
}

void EndTooltip()
{
    if (CloseScope("EndTooltip"))
        ImGui::EndTooltip();
}

void BeginCanvas(const char* name, SVec2 position, SVec2 size, bool receivesInput, u32 background)
{
    // Raised before the IsDrawing test, so that a hidden GUI can draw the canvas, and before the
    // name test, because EndCanvas lowers the counter without knowing whether the begin was
    // refused.
    BeginVisibleGui();
    if (!IsDrawing() || Nameless(name))
        return;
    const ImVec4 colour = UnpackColour(background);
    // Pushed before Begin because the window reads these values as it opens. Without the zero
    // minimum size the library would enlarge a very small canvas. The number of pushes must equal
    // kPushedStyleVars.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour);
    ImGui::SetNextWindowPos(ToIm(position), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ToIm(size), ImGuiCond_Always);
    const ImGuiWindowFlags flags = kCanvasFlags | (receivesInput ? 0 : ImGuiWindowFlags_NoInputs);
    (void)ImGui::Begin(name, nullptr, flags);
    // One scope stands for the window, the colour and the style variables together, so EndCanvas
    // has to undo all of them.
    OpenScope("EndCanvas");
    ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
    RecordWindow(position, size, colour);
}

void EndCanvas()
{
    if (CloseScope("EndCanvas"))
    {
        // The window ends before the pops: the styles were pushed outside it, and the library
        // checks its stacks when a window ends.
        ImGui::End();
        ImGui::PopStyleColor(1);
        ImGui::PopStyleVar(kPushedStyleVars);
    }
    EndVisibleGui();
}

bool BeginPanel(const char* name, SVec2 position, SVec2 size, const f32 (&background)[4], u64 fontSymbol,
                bool autoResize, bool noFocusOnAppearing, bool noInputs, bool squareCorners)
{
    BeginVisibleGui();
    if (!IsDrawing() || Nameless(name))
        return false;
    SGuiState& state = GetState();
    // Counted only past the refusals, as EndPanel lowers it only when a scope was closed.
    state.textShadows += 1;
    // The game's fonts are not built here: the font symbol is recorded and the default font pushed for it.
    state.fonts.push_back(fontSymbol);
    // Pushed while the outer window is still current, so EndPanel may pop it only after the
    // panel's window has ended.
    ImGui::PushFont(ImGui::GetFont());
    const ImVec4 colour(background[0], background[1], background[2], background[3]);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, squareCorners ? 0.0f : kPanelRounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPanelMargin, kPanelMargin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour);
    ImGui::SetNextWindowPos(ToIm(position), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ToIm(size), ImGuiCond_Always);
    ImGuiWindowFlags flags = kPanelFlags;
    if (autoResize)
        flags |= ImGuiWindowFlags_AlwaysAutoResize;
    if (noFocusOnAppearing)
        flags |= ImGuiWindowFlags_NoFocusOnAppearing;
    if (noInputs)
        flags |= ImGuiWindowFlags_NoInputs;
    const bool open = ImGui::Begin(name, nullptr, flags);
    OpenScope("EndPanel");
    RecordWindow(position, size, colour);
    return open;
}

bool BeginRelativePanel(const char* name, SVec2 anchor, SVec2 offset, SVec2 size, const f32 (&background)[4],
                        u64 fontSymbol, bool autoResize, bool noFocusOnAppearing)
{
    const SVec2 client = GetClientSize();
    // Anchor 0 puts the panel at the left or top edge and 1 flush with the far edge. With a client
    // 1920 wide, a panel 400 wide and anchor 0.5, the fraction is 1520 * 0.5 / 1920, about 0.396,
    // or 760 pixels, which centres it. An empty client area gives 0 instead of a division by zero.
    const SVec2 fractions = {client.x > 0.0f ? (client.x - size.x) * anchor.x / client.x : 0.0f,
                             client.y > 0.0f ? (client.y - size.y) * anchor.y / client.y : 0.0f};
    const SVec2 point = GetClientPoint(fractions);
    return BeginPanel(name, {offset.x + point.x, offset.y + point.y}, size, background, fontSymbol, autoResize,
                      noFocusOnAppearing, false, false);
}

void EndPanel()
{
    if (CloseScope("EndPanel"))
    {
        // Undoes BeginPanel in reverse order; the font goes last because it was pushed first.
        ImGui::End();
        ImGui::PopStyleColor(1);
        ImGui::PopStyleVar(kPushedStyleVars);
        ImGui::PopFont();
        SGuiState& state = GetState();
        state.textShadows -= 1;
        state.fonts.pop_back();
    }
    EndVisibleGui();
}

void BeginSubCanvas(SVec2 position, SVec2 size, bool capturesMouse, u32 background)
{
    BeginVisibleGui();
    SGuiState& state = GetState();
    // With 32 open, one more is refused, yet its EndSubCanvas must still be called to lower the
    // counter.
    if (!IsDrawing() || state.subWindows >= kMaxSubWindows)
        return;
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    SavedCursors().push_back(cursor);
    const ImVec2 origin(cursor.x + position.x, cursor.y + position.y);
    const ImVec2 corner(origin.x + size.x, origin.y + size.y);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    // The true intersects the new rectangle with the current one, so a nested sub canvas cannot
    // draw outside its parent.
    drawList->PushClipRect(origin, corner, true);
    if ((background >> 24) != 0)
        drawList->AddRectFilled(origin, corner, background);
    // Only the rectangle is tested, so the mouse counts as captured even where another window
    // covers this area.
    if (capturesMouse && ImGui::IsMouseHoveringRect(origin, corner))
        ImGui::GetIO().WantCaptureMouse = true;
    ImGui::SetCursorScreenPos(origin);
    state.subWindows += 1;
    // The spelling matters: EndSubCanvas passes the same name, and the scope stack lists it among
    // the closers bound to a window.
    OpenScope("EndSubWindow");
}

void EndSubCanvas()
{
    if (CloseScope("EndSubWindow"))
    {
        ImGui::GetWindowDrawList()->PopClipRect();
        // Puts the cursor back where it stood before the sub canvas, so the parent's next widget
        // is placed as if nothing had moved it.
        ImGui::SetCursorScreenPos(SavedCursors().back());
        SavedCursors().pop_back();
        GetState().subWindows -= 1;
    }
    EndVisibleGui();
}

u64 GetTextShadowDepth()
{
    return GetState().textShadows;
}

u64 GetFontDepth()
{
    return GetState().fonts.size();
}

void AlignFirstTextHeightToWidgets()
{
    if (IsDrawing())
        ImGui::AlignTextToFramePadding();
}

u64 ArcImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, f32 startAngle,
             f32 endAngle, f32 rotation, u32 colour, u32 outline)
{
    if (!IsDrawing() || size.x <= 0.0f || size.y <= 0.0f || endAngle == startAngle)
        return 0;
    // Angles that are not finite place no point: nothing is drawn (the segment count would not be a number).
    if (!std::isfinite(startAngle) || !std::isfinite(endAngle) || !std::isfinite(rotation))
        return 0;
    // Local space: the rectangle from (0, 0) to size; the wedge's fan around the pivot reaches past every corner.
    const f32 reach = 2.0f * (std::fabs(size.x) + std::fabs(size.y) + std::fabs(pivot.x) + std::fabs(pivot.y));
    // More than a full turn covers nothing more: the sweep is kept to one turn, so that the segments stay few.
    const f32 sweep = std::clamp(endAngle - startAngle, -kFullTurn, kFullTurn);
    // Steps are at most 11.25 degrees: a sweep of 1 radian gives ceil(5.09) = 6. A chord that
    // short stays beyond 0.99 of reach, while the corners lie within half of it, so the wedge's
    // outer edge never shows inside the rectangle. At least one segment is needed because arcPoint
    // divides by the count.
    const int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (3.14159265f / 16.0f))));
    auto uvAt = [&](ImVec2 p) {
        // Also maps points outside the rectangle: with a width of 100 and u from 0 to 1, x = 150
        // gives 1.5. The mapping is linear, so the interpolation in ClipAgainst brings cut points
        // back to the right coordinate.
        return ImVec2(uv0.x + (uv1.x - uv0.x) * p.x / size.x, uv0.y + (uv1.y - uv0.y) * p.y / size.y);
    };
    auto arcPoint = [&](int i) {
        // Angle 0 points right and, with y growing downwards, larger angles turn clockwise. The
        // last point, at i equal to segments, lands on the end of the sweep.
        const f32 angle = startAngle + sweep * static_cast<f32>(i) / static_cast<f32>(segments);
        const ImVec2 p(pivot.x + reach * std::cos(angle), pivot.y + reach * std::sin(angle));
        return SArcPoint{p, uvAt(p)};
    };
    auto clipToRectangle = [&](std::vector<SArcPoint>& polygon) {
        ClipAgainst(polygon, 0, 0.0f, false);
        ClipAgainst(polygon, 0, size.x, true);
        ClipAgainst(polygon, 1, 0.0f, false);
        ClipAgainst(polygon, 1, size.y, true);
    };
    // Local to screen: turned by rotation about the pivot, then placed at the cursor plus position.
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    const f32 c = std::cos(rotation);
    const f32 s = std::sin(rotation);
    // Applied after clipping, because the rectangle is aligned with the axes only in local space.
    // A point 10 pixels right of the pivot turned by a quarter turn ends 10 pixels below it.
    auto toScreen = [&](ImVec2 p) {
        const f32 dx = p.x - pivot.x;
        const f32 dy = p.y - pivot.y;
        return ImVec2(cursor.x + position.x + pivot.x + dx * c - dy * s,
                      cursor.y + position.y + pivot.y + dx * s + dy * c);
    };
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const ImTextureID id = texture != nullptr ? texture : ImGui::GetIO().Fonts->TexID;
    drawList->PushTextureID(id);
    const SArcPoint centre{ImVec2(pivot.x, pivot.y), uvAt(ImVec2(pivot.x, pivot.y))};
    u64 triangles = 0;
    for (int i = 0; i < segments; ++i)
    {
        // Each segment is clipped as its own triangle. A wedge wider than half a turn is not
        // convex, while the clipping and the fan below expect convex polygons.
        std::vector<SArcPoint> piece = {centre, arcPoint(i), arcPoint(i + 1)};
        clipToRectangle(piece);
        // A piece that misses the rectangle is left with too few points to cover any area.
        if (piece.size() < 3)
            continue;
        const int count = static_cast<int>(piece.size());
        // The reserved counts must match the writes that follow exactly. A triangle cut to five
        // corners takes 5 vertices and 3 triangles, so 9 indices.
        drawList->PrimReserve((count - 2) * 3, count);
        // Read after PrimReserve, which may restart the vertex numbering, and before PrimWriteVtx,
        // which advances it.
        const ImDrawIdx base = static_cast<ImDrawIdx>(drawList->_VtxCurrentIdx);
        for (const SArcPoint& point : piece)
            drawList->PrimWriteVtx(toScreen(point.p), point.uv, colour);
        // Fans out from the first corner: five corners give (0, 1, 2), (0, 2, 3) and (0, 3, 4).
        for (int k = 1; k + 1 < count; ++k)
        {
            drawList->PrimWriteIdx(base);
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + k));
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + k + 1));
        }
        triangles += static_cast<u64>(count - 2);
    }
    // Popped before the outline, since AddPolyline takes its texture coordinates from the font
    // atlas.
    drawList->PopTextureID();
    if ((outline >> 24) != 0)
    {
        // Clipped as one polygon, so the seams between neighbouring segments are not drawn. The
        // outline does not add to the returned count.
        std::vector<SArcPoint> wedge = {centre};
        for (int i = 0; i <= segments; ++i)
            wedge.push_back(arcPoint(i));
        clipToRectangle(wedge);
        std::vector<ImVec2> points;
        for (const SArcPoint& point : wedge)
            points.push_back(toScreen(point.p));
        if (points.size() >= 2)
            drawList->AddPolyline(points.data(), static_cast<int>(points.size()), outline, ImDrawFlags_Closed, 1.0f);
    }
    return triangles;
}

SVec2 GetLastWindowPosition()
{
    // Set by BeginCanvas and BeginPanel; refused calls, plain windows and sub canvases leave it as
    // it was.
    return GetState().lastWindowPosition;
}

SVec2 GetLastWindowSize()
{
    return GetState().lastWindowSize;
}

void GetLastBackground(f32 (&out)[4])
{
    for (int i = 0; i < 4; ++i)
        out[i] = GetState().lastBackground[i];
}
} // namespace NZyrGui
