/*
 * Builds ready-made pieces of GUI from the guarded wrappers: canvases, panels, image drawing, a
 * line graph and a choice popup. The Begin functions raise forceVisibleDepth and push style
 * entries before they open a window, and the matching End function must run once for each,
 * whatever Begin returned, to take exactly the same number off again. Image and frame functions
 * write straight to the current window's draw list and leave the layout cursor alone. Graph opens
 * a child window of its own, and PopupChoiceJson only gathers texts before handing over to
 * PopupChoice.
 */
#include "gui/gui_panels.h"

#include "gui/gui_state.h"
#include "gui/gui_viewports.h"
#include "gui/gui_layout.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "json/json.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace NZyrGui
{
namespace
{
constexpr f32 kFullTurn = 6.28318530717958647692f;
// Callers' style numbers used here.
constexpr i64 kVarWindowPadding = 1;
constexpr i64 kVarWindowRounding = 2;
constexpr i64 kVarWindowMinSize = 3;
constexpr i64 kVarFrameRounding = 6;
constexpr i64 kColourWindowBg = 2;
constexpr i64 kColourPopupBg = 4;
constexpr i64 kColourButton = 22;
// No title bar, resize, move, scroll bar, scrolling with the mouse, collapse or saved settings; no focus on
// appearing or bring-to-front on focus.
constexpr i32 kCanvasWindowFlags = 12607;
// No title bar, resize, move, scroll bar, scrolling with the mouse, saved settings or bring-to-front on focus.
constexpr i32 kPanelWindowFlags = 8479;
constexpr i32 kWindowAutoResize = 64;
constexpr i32 kWindowNoFocusOnAppearing = 4096;

ImVec2 WindowOrigin(SVec2 position)
{
    // Adds the window's screen corner only. Scrolling is not counted and the cursor stays put,
    // unlike the mapping used by the shapes in the layout wrappers.
    const ImVec2 window = ImGui::GetWindowPos();
    return ImVec2(window.x + position.x, window.y + position.y);
}

// A polygon corner with its texture coordinate. Both travel together so that a cut edge gets a
// matching place in the picture.
struct SArcPoint
{
    ImVec2 p;
    ImVec2 uv;
};

// Clips a convex polygon to the half plane of points whose coordinate axis is on the kept side of limit.
void ClipAgainst(std::vector<SArcPoint>& polygon, int axis, f32 limit, bool keepBelow)
{
    std::vector<SArcPoint> out;
    // Axis 0 is x and axis 1 is y, read as the float that follows x. A point exactly on the limit
    // counts as inside.
    auto inside = [&](const SArcPoint& a) { return keepBelow ? (&a.p.x)[axis] <= limit : (&a.p.x)[axis] >= limit; };
    for (size_t i = 0; i < polygon.size(); ++i)
    {
        const SArcPoint& a = polygon[i];
        // The last corner is paired with the first, which closes the polygon. An empty polygon
        // never enters the loop, so the remainder by its size is not reached.
        const SArcPoint& b = polygon[(i + 1) % polygon.size()];
        if (inside(a))
            out.push_back(a);
        // An edge that crosses the limit adds the crossing point. One end is inside and the other
        // is not, so their coordinates differ and the division below can't be by zero.
        if (inside(a) != inside(b))
        {
            // For a limit of 100 and an edge from 80 to 120, t is 0.5: position and texture
            // coordinate are both taken halfway.
            const f32 t = (limit - (&a.p.x)[axis]) / ((&b.p.x)[axis] - (&a.p.x)[axis]);
            out.push_back({ImVec2(a.p.x + (b.p.x - a.p.x) * t, a.p.y + (b.p.y - a.p.y) * t),
                           ImVec2(a.uv.x + (b.uv.x - a.uv.x) * t, a.uv.y + (b.uv.y - a.uv.y) * t)});
        }
    }
    // The result may be empty when the whole polygon lies on the other side, so callers check the
    // size.
    polygon.swap(out);
}
} // namespace

void BeginCanvas(const char* name, SVec2 position, SVec2 size, bool receivesInput, u32 background)
{
    // Raised before the first push, because the wrappers called below may look at it. EndCanvas
    // lowers it as its last step.
    ++GetState().forceVisibleDepth;
    // Four variables and one colour are pushed here, and EndCanvas pops the same number. A push
    // added here needs its pop there.
    PushStyleVar(kVarFrameRounding, 6.0f);
    PushStyleVar(kVarWindowRounding, 0.0f);
    PushStyleVarVec2(kVarWindowPadding, {0.0f, 0.0f});
    PushStyleVarVec2(kVarWindowMinSize, {0.0f, 0.0f});
    PushStyleColorU32(kColourWindowBg, background);
    // These two calls go to the library directly, without a wrapper's guard, so the test is made
    // here.
    if (DrawingOn(GetState()))
    {
        const CGuiCall call;
        ImGui::SetNextWindowPos(ImVec2(position.x, position.y), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(size.x, size.y), ImGuiCond_Always);
    }
    // With the window padding at 0, the cursor is set to the very corner, so content starts at the
    // canvas's edge. It is moved only when Begin reports the window as open for content.
    if (Begin(name, nullptr, kCanvasWindowFlags | (receivesInput ? 0 : kWindowNoInputs)))
        ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
}

void EndCanvas()
{
    // The window is closed first, while its style is still in force; then the styles come off.
    End();
    PopStyleColor();
    for (int i = 0; i < 4; ++i)
        PopStyleVar();
    --GetState().forceVisibleDepth;
}

bool BeginPanel(const char* name, SVec2 position, SVec2 size, const f32 (&background)[4], u64 fontId, bool autoResize,
                bool noFocusOnAppearing, bool noInputs, bool squareCorners)
{
    ++GetState().forceVisibleDepth;
    const f32 black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // Shadow and font go on before the style entries and come off after them in EndPanel, so the
    // stacks unwind in reverse.
    PushTextShadow(true, {2.0f, 2.0f}, black);
    PushFont(fontId);
    PushStyleVar(kVarFrameRounding, 6.0f);
    PushStyleVar(kVarWindowRounding, squareCorners ? 0.0f : 9.0f);
    PushStyleVarVec2(kVarWindowPadding, {8.0f, 8.0f});
    PushStyleVarVec2(kVarWindowMinSize, {0.0f, 0.0f});
    PushStyleColor(kColourWindowBg, background);
    if (DrawingOn(GetState()))
    {
        const CGuiCall call;
        ImGui::SetNextWindowPos(ImVec2(position.x, position.y), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(size.x, size.y), ImGuiCond_Always);
    }
    // This flag is local, so a panel closed through it is not reported to the caller; only Begin's
    // own result is returned.
    bool open = true;
    const i32 flags = kPanelWindowFlags | (autoResize ? kWindowAutoResize : 0) |
                      (noFocusOnAppearing ? kWindowNoFocusOnAppearing : 0) | (noInputs ? kWindowNoInputs : 0);
    return Begin(name, &open, flags);
}

bool BeginRelativePanel(const char* name, SVec2 fractions, SVec2 offset, SVec2 size, const f32 (&background)[4],
                        u64 fontId, bool autoResize, bool noFocusOnAppearing)
{
    const SVec2 client = GetClientSize();
    // The free area's fractions; an empty client area has none (the panel goes to its origin).
    const f32 fx = client.x != 0.0f ? (client.x - size.x) * fractions.x / client.x : 0.0f;
    // The fraction is applied to the space left beside the panel. In a client area 1000 high, a
    // panel 200 high with fraction 0.5 gets 0.4, which leaves the same space above and below;
    // fraction 1 gives 0.8, flush with the bottom.
    const f32 fy = client.y != 0.0f ? (client.y - size.y) * fractions.y / client.y : 0.0f;
    const SVec2 point = GetClientPoint({fx, fy});
    // The offset is added after the fractions are resolved, so it doesn't scale with the client
    // area. The panel opened here is closed with EndPanel like any other.
    return BeginPanel(name, {point.x + offset.x, point.y + offset.y}, size, background, fontId, autoResize,
                      noFocusOnAppearing, false, false);
}

void EndPanel()
{
    // Undoes BeginPanel in reverse: window, colour, four variables, font, shadow, depth.
    End();
    PopStyleColor();
    for (int i = 0; i < 4; ++i)
        PopStyleVar();
    PopFont();
    PopTextShadow();
    --GetState().forceVisibleDepth;
}

void BeginSubCanvas(SVec2 position, SVec2 size, bool trackMouse, u32 background)
{
    // Pushes one variable and one colour, fewer than BeginCanvas, so it must be closed with
    // EndSubCanvas and not with EndCanvas.
    ++GetState().forceVisibleDepth;
    PushStyleVar(kVarFrameRounding, 6.0f);
    PushStyleColorU32(kColourWindowBg, background);
    BeginSubWindow(position, size, trackMouse);
}

void EndSubCanvas()
{
    EndSubWindow();
    PopStyleColor();
    PopStyleVar();
    --GetState().forceVisibleDepth;
}

void FullScreenPanel(const char* name, u32 colour, bool behindEverything)
{
    // Opens and closes its window in one call, so nothing is left for the caller to end and the
    // three variables are popped here.
    ++GetState().forceVisibleDepth;
    PushStyleVar(kVarFrameRounding, 6.0f);
    PushStyleVar(kVarWindowRounding, 0.0f);
    PushStyleVarVec2(kVarWindowMinSize, {0.0f, 0.0f});
    PushStyleColorU32(kColourWindowBg, colour);
    if (DrawingOn(GetState()))
    {
        const CGuiCall call;
        const SVec2 size = GetViewportSize();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(size.x, size.y), ImGuiCond_Always);
    }
    bool open = true;
    (void)Begin(name, &open, kCanvasWindowFlags | (behindEverything ? kWindowCreateAtBack : 0));
    // Must come before End, while the panel is still the current window. A panel meant for the
    // back skips it.
    if (!behindEverything)
        BringToFront(false);
    End();
    PopStyleColor();
    for (int i = 0; i < 3; ++i)
        PopStyleVar();
    --GetState().forceVisibleDepth;
}

void CenteredImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, u32 colour,
                   u32 outline, const f32 (&crop)[4])
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    // The pivot, measured in pixels from the image's top left, lands on position. For position
    // 100, pivot 32 and size 64 the image runs from 68 to 132.
    const ImVec2 origin = WindowOrigin(position);
    const f32 left = origin.x - pivot.x;
    const f32 top = origin.y - pivot.y;
    const f32 right = left + size.x;
    const f32 bottom = top + size.y;
    const f32 du = uv1.x - uv0.x;
    const f32 dv = uv1.y - uv0.y;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The crop holds fractions cut from the left, top, right and bottom. Corners and texture
    // coordinates shrink together, so the picture is trimmed and not squeezed: a left crop of 0.25
    // on a 64 pixel image starts 16 pixels in, a quarter into the texture span. A null texture
    // falls back to the font atlas.
    list->AddImage(texture != nullptr ? texture : ImGui::GetIO().Fonts->TexID,
                   ImVec2(left + crop[0] * size.x, top + crop[1] * size.y),
                   ImVec2(right - crop[2] * size.x, bottom - crop[3] * size.y),
                   ImVec2(uv0.x + crop[0] * du, uv0.y + crop[1] * dv),
                   ImVec2(uv1.x - crop[2] * du, uv1.y - crop[3] * dv), colour);
    // The top byte is the outline's alpha; 0 means no outline. The frame follows the full
    // rectangle, not the cropped one.
    if ((outline >> 24) != 0)
        list->AddRect(ImVec2(left, top), ImVec2(right - 1.0f, bottom - 1.0f), outline, 0.0f, 0, 1.0f);
}

void RotatedImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, f32 radians,
                  u32 colour, u32 outline)
{
    if (!DrawingOn(GetState()) || !std::isfinite(radians))
        return;
    const CGuiCall call;
    const ImVec2 origin = WindowOrigin(position);
    const f32 c = std::cos(radians);
    const f32 s = std::sin(radians);
    // Corners relative to the pivot, clockwise from the top left. The texture coordinates passed
    // to AddImageQuad follow the same order.
    const ImVec2 local[4] = {ImVec2(-pivot.x, -pivot.y), ImVec2(size.x - pivot.x, -pivot.y),
                             ImVec2(size.x - pivot.x, size.y - pivot.y), ImVec2(-pivot.x, size.y - pivot.y)};
    ImVec2 corners[5];
    // The screen's y grows downwards, so a positive angle turns clockwise: a quarter turn takes
    // (10, 0) to (0, 10), straight below the pivot.
    for (int i = 0; i < 4; ++i)
        corners[i] = ImVec2(origin.x + local[i].x * c - local[i].y * s, origin.y + local[i].x * s + local[i].y * c);
    // The outline is drawn as an open polyline, so the first corner is repeated to close it.
    corners[4] = corners[0];
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddImageQuad(texture != nullptr ? texture : ImGui::GetIO().Fonts->TexID, corners[0], corners[1], corners[2],
                       corners[3], ImVec2(uv0.x, uv0.y), ImVec2(uv1.x, uv0.y), ImVec2(uv1.x, uv1.y),
                       ImVec2(uv0.x, uv1.y), colour);
    if ((outline >> 24) != 0)
        list->AddPolyline(corners, 5, outline, 0, 1.0f);
}

u64 ArcImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, f32 startAngle,
             f32 endAngle, f32 rotation, u32 colour, u32 outline)
{
    // Both sizes must be above 0 because uvAt divides by them.
    if (!DrawingOn(GetState()) || size.x <= 0.0f || size.y <= 0.0f)
        return 0;
    const CGuiCall call;
    if (!std::isfinite(startAngle) || !std::isfinite(endAngle) || !std::isfinite(rotation))
        return 0;
    // The sweep is taken modulo a whole turn: a whole turn (start and end coincide) covers nothing.
    f32 sweep = std::fmod(endAngle - startAngle, kFullTurn);
    // fmod keeps the sign of its input, so a negative sweep is brought into range here. From 0 to
    // minus a quarter turn becomes three quarters of a turn clockwise.
    if (sweep < 0.0f)
        sweep += kFullTurn;
    if (!(sweep > 0.0f))
        return 0;
    // Local space: the rectangle from (0, 0) to size; the fan around the pivot reaches past every corner.
    const f32 reach = 2.0f * (std::fabs(size.x) + std::fabs(size.y) + std::fabs(pivot.x) + std::fabs(pivot.y));
    // A segment spans at most 1/32 of a turn: a tenth of a turn needs ceil(3.2) = 4. Even the
    // middle of a segment's straight rim lies at about 0.995 of reach, well outside the rectangle,
    // so clipping removes the rim and no facets show.
    const int segments = std::max(1, static_cast<int>(std::ceil(sweep / (kFullTurn / 32.0f))));
    auto uvAt = [&](ImVec2 p) {
        return ImVec2(uv0.x + (uv1.x - uv0.x) * p.x / size.x, uv0.y + (uv1.y - uv0.y) * p.y / size.y);
    };
    // Angle 0 points up (towards smaller y) and grows clockwise.
    auto arcPoint = [&](int i) {
        const f32 angle = startAngle + sweep * static_cast<f32>(i) / static_cast<f32>(segments);
        const ImVec2 p(pivot.x + reach * std::sin(angle), pivot.y - reach * std::cos(angle));
        return SArcPoint{p, uvAt(p)};
    };
    auto clipToRectangle = [&](std::vector<SArcPoint>& polygon) {
        ClipAgainst(polygon, 0, 0.0f, false);
        ClipAgainst(polygon, 0, size.x, true);
        ClipAgainst(polygon, 1, 0.0f, false);
        ClipAgainst(polygon, 1, size.y, true);
    };
    const ImVec2 origin = WindowOrigin(position);
    const f32 c = std::cos(rotation);
    const f32 s = std::sin(rotation);
    // Clipping is done in the upright local space and the result is turned afterwards. The clip
    // rectangle therefore rotates with the picture around the pivot.
    auto toScreen = [&](ImVec2 p) {
        const f32 dx = p.x - pivot.x;
        const f32 dy = p.y - pivot.y;
        return ImVec2(origin.x + dx * c - dy * s, origin.y + dx * s + dy * c);
    };
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    // The vertices below are written by hand, so the texture has to be set on the draw list first.
    // PopTextureID gives later drawing its own texture back.
    drawList->PushTextureID(texture != nullptr ? texture : ImGui::GetIO().Fonts->TexID);
    const SArcPoint centre{ImVec2(pivot.x, pivot.y), uvAt(ImVec2(pivot.x, pivot.y))};
    u64 triangles = 0;
    for (int i = 0; i < segments; ++i)
    {
        // Each segment is clipped as a separate triangle. Triangles are convex for any sweep,
        // while a whole wedge of more than half a turn is not.
        std::vector<SArcPoint> piece = {centre, arcPoint(i), arcPoint(i + 1)};
        clipToRectangle(piece);
        // Nothing drawable is left when the segment misses the rectangle, which can happen when
        // the pivot lies outside it.
        if (piece.size() < 3)
            continue;
        const int count = static_cast<int>(piece.size());
        // The reserved numbers must match the writes below exactly. A piece with 5 corners takes 5
        // vertices and 3 triangles, so 9 indices.
        drawList->PrimReserve((count - 2) * 3, count);
        // Read after PrimReserve, which may restart the vertex numbering, and before PrimWriteVtx,
        // which advances it.
        const ImDrawIdx base = static_cast<ImDrawIdx>(drawList->_VtxCurrentIdx);
        for (const SArcPoint& point : piece)
            drawList->PrimWriteVtx(toScreen(point.p), point.uv, colour);
        // A fan from the piece's first corner fills it, which is right because clipping keeps a
        // triangle convex.
        for (int k = 1; k + 1 < count; ++k)
        {
            drawList->PrimWriteIdx(base);
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + k));
            drawList->PrimWriteIdx(static_cast<ImDrawIdx>(base + k + 1));
        }
        triangles += static_cast<u64>(count - 2);
    }
    drawList->PopTextureID();
    if ((outline >> 24) != 0)
    {
        // The outline is built from the whole wedge and not from the pieces, so the seams between
        // segments are not drawn. It includes the two straight sides that meet at the pivot.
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

void Frame(SVec2 position, SVec2 size, u32 colour, f32 thickness, f32 radius)
{
    if (!DrawingOn(GetState()) || !std::isfinite(radius) || !std::isfinite(thickness))
        return;
    const CGuiCall call;
    const ImVec2 min = WindowOrigin(position);
    const ImVec2 max(min.x + size.x, min.y + size.y);
    // The radius is held to half the shorter side so that opposite corners don't overlap. For a
    // 100 by 20 frame a radius of 30 becomes 10.
    const f32 r = std::clamp(radius, 0.0f, std::min(std::fabs(size.x), std::fabs(size.y)) * 0.5f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Quarter arcs of the library's 12-step circle: bottom right, bottom left, top left, top right.
    list->PathArcToFast(ImVec2(max.x - r, max.y - r), r, 0, 3);
    list->PathArcToFast(ImVec2(min.x + r, max.y - r), r, 3, 6);
    list->PathArcToFast(ImVec2(min.x + r, min.y + r), r, 6, 9);
    list->PathArcToFast(ImVec2(max.x - r, min.y + r), r, 9, 12);
    // Only the arcs are added to the path. The straight sides come from joining one arc's end to
    // the next one's start, and the closed flag adds the last side.
    list->PathStroke(colour, ImDrawFlags_Closed, thickness);
}

void Graph(const char* id, const SGraphChart& chart, const SGraphSeries* series, u64 seriesCount, const f32* points,
           u64 pointCount)
{
    if (!DrawingOn(GetState()) || id == nullptr || id[0] == '\0')
        return;
    const CGuiCall call;
    OffsetCursorPos(chart.offset);
    PushStyleColorU32(3, chart.background);
    BeginChild(id, chart.size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const f32 width = chart.size.x;
    const f32 height = chart.size.y;
    // Read after BeginChild, so it is the child's corner; everything below is placed relative to
    // it.
    const ImVec2 origin = ImGui::GetWindowPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The clamp bounds the work per frame and also keeps the tick count plus one, used as a
    // divisor below, between 1 and 257.
    const i32 xTicks = std::clamp(chart.xTicks, 0, 256);
    const i32 yTicks = std::clamp(chart.yTicks, 0, 256);
    char label[64];
    for (i32 i = 1; i <= xTicks; ++i)
    {
        // The ticks split the width into one part more than their number, so none falls on an
        // edge. Three ticks on a width of 400 stand at 100, 200 and 300; for a range from 0 to 8
        // they read 2, 4 and 6.
        const f32 x = width / static_cast<f32>(xTicks + 1) * static_cast<f32>(i);
        f32 top = 0.0f;
        if (chart.xFormat[0] != '\0')
        {
            const f32 step = (chart.xMax - chart.xMin) / static_cast<f32>(xTicks + 1);
            const f32 value = chart.xMin + static_cast<f32>(i) * step;
            // The format comes from the caller's chart, so it goes through SafeFormat first. A
            // label longer than 63 characters is cut.
            std::snprintf(label, sizeof(label), SafeFormat(chart.xFormat, false), static_cast<double>(value));
            const ImVec2 textSize = ImGui::CalcTextSize(label);
            list->AddText(ImVec2(origin.x + x - textSize.x * 0.5f, origin.y + chart.padding.y), chart.gridColour,
                          label);
            // The grid line ends below its label instead of running through it.
            top = chart.padding.y + textSize.y;
        }
        list->AddLine(ImVec2(origin.x + x - 0.5f, origin.y + height + 3.0f - 0.5f),
                      ImVec2(origin.x + x - 0.5f, origin.y + top - 0.5f), chart.gridColour, 1.0f);
    }
    for (i32 i = 1; i <= yTicks; ++i)
    {
        const f32 y = height / static_cast<f32>(yTicks + 1) * static_cast<f32>(i);
        f32 left = 0.0f;
        if (chart.yFormat[0] != '\0')
        {
            const f32 step = (chart.yMax - chart.yMin) / static_cast<f32>(yTicks + 1);
            // Counts down from the maximum because the first line is the topmost one. With three
            // ticks from 0 to 8 the labels read 6, 4 and 2 from the top.
            const f32 value = chart.yMax - static_cast<f32>(i) * step;
            std::snprintf(label, sizeof(label), SafeFormat(chart.yFormat, false), static_cast<double>(value));
            const ImVec2 textSize = ImGui::CalcTextSize(label);
            list->AddText(ImVec2(origin.x + chart.padding.x + 1.0f, origin.y + y - textSize.y * 0.5f),
                          chart.gridColour, label);
            left = chart.padding.x + 1.0f + textSize.x;
        }
        list->AddLine(ImVec2(origin.x + width + 3.0f - 0.5f, origin.y + y - 0.5f),
                      ImVec2(origin.x + left - 0.5f, origin.y + y - 0.5f), chart.gridColour, 1.0f);
    }
    const f32 xRange = chart.xMax - chart.xMin;
    const f32 yRange = chart.yMax - chart.yMin;
    constexpr f32 kNarrowest = 1.0f / 4194304.0f;
    // A range close to 0 would make the scales below blow up, so the curves are left out and only
    // the grid shows. The absolute value lets a reversed range pass, which draws the chart
    // mirrored.
    if (std::fabs(xRange) > kNarrowest && std::fabs(yRange) > kNarrowest && series != nullptr && points != nullptr)
    {
        const f32 plotWidth = std::max(0.0f, width - 2.0f * chart.padding.x);
        const f32 plotHeight = std::max(0.0f, height - 2.0f * chart.padding.y);
        const f32 xScale = plotWidth / xRange;
        const f32 yScale = plotHeight / yRange;
        auto toScreen = [&](u64 point) {
            const f32 x = (points[2 * point] - chart.xMin) * xScale + chart.padding.x;
            // Values grow upwards, so y is taken from the height. With height 100, padding 10 and
            // a range from 0 to 10, the value 10 lands at 10 and the value 0 at 90.
            const f32 y = height - ((points[2 * point + 1] - chart.yMin) * yScale + chart.padding.y);
            return ImVec2(origin.x + x, origin.y + y);
        };
        for (u64 s = 0; s < seriesCount; ++s)
        {
            const SGraphSeries& line = series[s];
            // The count is compared with what remains after first, because first plus count could
            // overflow and pass. A series that doesn't fit is skipped whole, as is one with fewer
            // than two points.
            if (line.count < 2 || line.first > pointCount || line.count > pointCount - line.first)
                continue;
            for (u64 j = line.first; j + 1 < line.first + line.count; ++j)
            {
                const ImVec2 segment[2] = {toScreen(j), toScreen(j + 1)};
                list->AddPolyline(segment, 2, line.colour, 0, line.thickness);
                // The dot covers the joint between two separately drawn segments. It sits on each
                // segment's first point, so the last point of a series has none.
                list->AddCircleFilled(segment[0], line.thickness * 1.4f, line.colour, 6);
            }
        }
    }
    // Runs whatever BeginChild returned, as the library requires for child windows.
    EndChild();
    PopStyleColor();
}

void PopupChoiceJson(const char* id, const char* popupName, u32* selected, const NZyrEngine::CJson& json,
                     const char* arrayPath, const char* suffix, const u32* buttonColour, const u32* popupColour)
{
    if (!DrawingOn(GetState()) || arrayPath == nullptr)
        return;
    const CGuiCall call;
    const u64 count = std::min<u64>(json.GetCount(arrayPath), 4096);
    std::vector<std::string> texts;
    texts.reserve(count);
    char path[1024];
    for (u64 i = 0; i < count; ++i)
    {
        // With the array path "list" and the suffix ".name", entry 2 is read from "list[2].name".
        std::snprintf(path, sizeof(path), "%s[%llu]%s", arrayPath, static_cast<unsigned long long>(i),
                      suffix != nullptr ? suffix : "");
        // The added space keeps the label from being empty when an entry has no text. The entry
        // still takes its place, so the selected index matches the array's index.
        texts.push_back(std::string(json.GetString(path, "")) + " ");
    }
    std::vector<const char*> items;
    // These pointers lead into texts, so they are taken once that vector is complete, and it must
    // outlive the PopupChoice call.
    for (const std::string& text : texts)
        items.push_back(text.c_str());
    PopupChoice(id, popupName, selected, items.data(), static_cast<u32>(items.size()), buttonColour, popupColour);
}

void PopupChoice(const char* id, const char* popupName, u32* selected, const char* const* items, u32 count,
                 const u32* buttonColour, const u32* popupColour)
{
    if (!DrawingOn(GetState()) || selected == nullptr || popupName == nullptr || popupName[0] == '\0')
        return;
    const CGuiCall call;
    PushID(id);
    if (buttonColour != nullptr)
        PushStyleColorU32(kColourButton, *buttonColour);
    if (popupColour != nullptr)
        PushStyleColorU32(kColourPopupBg, *popupColour);
    const char* label = "";
    // An index past the end is pulled back and written to the caller: 7 with three items becomes
    // 2. With no items the selection is left alone and the button has an empty label.
    if (count > 0 && items != nullptr)
    {
        *selected = std::min(*selected, count - 1);
        label = items[*selected] != nullptr ? items[*selected] : "";
    }
    // OpenPopup and BeginPopup must run under the same id stack, or the name would give two
    // different popups. That is why both come before any per-item id is pushed.
    if (ImGui::Button(label))
        ImGui::OpenPopup(popupName);
    if (BeginPopup(popupName))
    {
        for (u32 i = 0; i < count && items != nullptr; ++i)
        {
            // The index makes each entry's id unique, so two items with the same text can both be
            // picked.
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(items[i] != nullptr ? items[i] : "", i == *selected))
                *selected = i;
            ImGui::PopID();
        }
        // Called only when BeginPopup returned true, as the library demands.
        EndPopup();
    }
    // The pops repeat the null tests of the pushes above, so the colour stack stays balanced for
    // each mix of given and missing colours.
    if (popupColour != nullptr)
        PopStyleColor();
    if (buttonColour != nullptr)
        PopStyleColor();
    PopID();
}
} // namespace NZyrGui
