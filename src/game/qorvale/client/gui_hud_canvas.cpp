#include "game/qorvale/client/gui_hud_canvas.h"

#include "game/qorvale/ui_rect.h"
#include "game/qorvale/ui_sheet.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr f32 kHalfPi = 1.57079632679f;

ImU32 PackColour(SQorRgba8 c, f32 opacity = 1.0f)
{
    const f32 alpha = std::isfinite(opacity) ? std::clamp(opacity, 0.0f, 1.0f) : 0.0f;
    return IM_COL32(c.r, c.g, c.b, static_cast<int>(std::lround(c.a * alpha)));
}

// A point of the current window's content in screen pixels.
ImVec2 ToScreen(f32 x, f32 y)
{
    const ImVec2 origin = ImGui::GetWindowPos();
    return ImVec2(origin.x + x, origin.y + y);
}

ImDrawList* List()
{
    return ImGui::GetWindowDrawList();
}
} // namespace

bool CQorGuiHudCanvas::AddSpriteSheet(const char* name, const SQorSpriteSheet& sheet)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    const CSymbol64 key = HudSymbol(name);
    for (u32 i = 0; i < m_sheetCount; ++i)
        if (m_sheets[i].name == key)
        {
            m_sheets[i].sheet = sheet;
            return true;
        }
    if (m_sheetCount == kMaxSheets)
        return false;
    m_sheets[m_sheetCount++] = {key, sheet};
    return true;
}

SQorSpriteSheet CQorGuiHudCanvas::GetSpriteSheet(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return {};
    const CSymbol64 key = HudSymbol(name);
    for (u32 i = 0; i < m_sheetCount; ++i)
        if (m_sheets[i].name == key)
            return m_sheets[i].sheet;
    return {};
}

void CQorGuiHudCanvas::OverlayName(u64 viewIndex, char (&name)[32])
{
    std::snprintf(name, sizeof(name), "##qorhud%llu", static_cast<unsigned long long>(viewIndex));
}

void CQorGuiHudCanvas::PushViewport(u64 viewIndex)
{
    const bool open = NZyrGui::IsFrameOpen() && m_depth < kMaxViewportDepth;
    if (m_depth < kMaxViewportDepth)
        m_overlayOpen[m_depth] = open;
    ++m_depth;
    if (!open)
        return;
    // The HUD stays on while the debug GUI is hidden.
    NZyrGui::BeginVisibleGui();
    NZyrGui::PushViewport(viewIndex);
    char name[32];
    OverlayName(viewIndex, name);
    NZyrGui::SetNextWindowPos({0.0f, 0.0f}, ImGuiCond_Always);
    NZyrGui::SetNextWindowSize(NZyrGui::GetViewportSize(), ImGuiCond_Always);
    const i32 flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground |
                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavInputs |
                      NZyrGui::kWindowCreateAtBack;
    NZyrGui::Begin(name, nullptr, flags);
}

void CQorGuiHudCanvas::PopViewport()
{
    if (m_depth == 0)
        return;
    --m_depth;
    if (m_depth >= kMaxViewportDepth || !m_overlayOpen[m_depth])
        return;
    m_overlayOpen[m_depth] = false;
    NZyrGui::End();
    NZyrGui::PopViewport();
    NZyrGui::EndVisibleGui();
}

void CQorGuiHudCanvas::GetViewportSize(f32 size[2])
{
    const NZyrGui::SVec2 s = NZyrGui::GetViewportSize();
    size[0] = s.x;
    size[1] = s.y;
}

void CQorGuiHudCanvas::SetViewportFade(u64, f32 factor)
{
    if (!Drawing())
        return;
    // A black veil over the overlay: brightness factor 1 leaves the view as it is, 0 blacks it out.
    const f32 brightness = std::isfinite(factor) ? std::clamp(factor, 0.0f, 1.0f) : 1.0f;
    if (brightness >= 1.0f)
        return;
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    List()->AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y),
                          IM_COL32(0, 0, 0, static_cast<int>(std::lround((1.0f - brightness) * 255.0f))));
}

void CQorGuiHudCanvas::ForgetLayouts()
{
    m_layoutCount = 0;
    m_layoutNext = 0;
}

void CQorGuiHudCanvas::BeginLayout(const char*, const CJson& config, const char* layoutKey, f32 origin[2])
{
    origin[0] = origin[1] = 0.0f;
    if (!Drawing() || layoutKey == nullptr)
        return;
    // The viewport's client region, as the layout windows of the GUI natives take it.
    const NZyrGui::SVec2 client = NZyrGui::GetClientSize();
    const NZyrGui::SVec2 corner = NZyrGui::GetClientPoint({0.0f, 0.0f});
    const f32 region[4] = {corner.x, corner.y, std::trunc(client.x), std::trunc(client.y)};
    const u64 key = CSymbol64::HashString(layoutKey);
    const SKeptLayout* kept = nullptr;
    for (u32 i = 0; i < m_layoutCount && kept == nullptr; ++i)
    {
        const SKeptLayout& entry = m_layouts[i];
        if (entry.config == &config && entry.key == key && entry.region[0] == region[0] &&
            entry.region[1] == region[1] && entry.region[2] == region[2] && entry.region[3] == region[3])
            kept = &entry;
    }
    if (kept == nullptr)
    {
        const SUiRect rect = ComputeUiRect(config, layoutKey, {region[0], region[1]}, {region[2], region[3]});
        SKeptLayout& entry = m_layouts[m_layoutNext];
        entry = {&config, key, {region[0], region[1], region[2], region[3]},
                 {rect.position.x, rect.position.y, rect.size.x, rect.size.y, rect.origin.x, rect.origin.y}};
        m_layoutNext = (m_layoutNext + 1) % kMaxLayouts;
        m_layoutCount = std::max(m_layoutCount, m_layoutNext == 0 ? kMaxLayouts : m_layoutNext);
        kept = &entry;
    }
    NZyrGui::BeginSubCanvas({kept->rect[0], kept->rect[1]}, {kept->rect[2], kept->rect[3]}, false, 0);
    origin[0] = kept->rect[4];
    origin[1] = kept->rect[5];
}

void CQorGuiHudCanvas::EndLayout()
{
    if (Drawing())
        NZyrGui::EndSubCanvas();
}

void CQorGuiHudCanvas::BeginSubWindow(const char*, const f32 (&position)[2], const f32 (&size)[2])
{
    if (Drawing())
        NZyrGui::BeginSubCanvas({position[0], position[1]}, {size[0], size[1]}, false, 0);
}

void CQorGuiHudCanvas::EndSubWindow()
{
    if (Drawing())
        NZyrGui::EndSubCanvas();
}

void CQorGuiHudCanvas::CellSize(const SQorSpriteSheet& sheet, const i32 (&span)[2], f32 scale, f32 size[2])
{
    size[0] = sheet.cellWidth * static_cast<f32>(span[0]) * scale;
    size[1] = sheet.cellHeight * static_cast<f32>(span[1]) * scale;
}

void CQorGuiHudCanvas::DrawCell(const SQorSpriteSheet& sheet, const SQorCellDraw& d)
{
    if (!Drawing() || !sheet.HasTexture())
        return;
    f32 size[2];
    CellSize(sheet, d.span, d.scale, size);
    // The crop fractions cut the quad and its texture coordinates alike.
    const f32 x0 = d.centre[0] - size[0] / 2.0f + size[0] * d.crop[0];
    const f32 y0 = d.centre[1] - size[1] / 2.0f + size[1] * d.crop[1];
    const f32 x1 = d.centre[0] + size[0] / 2.0f - size[0] * d.crop[2];
    const f32 y1 = d.centre[1] + size[1] / 2.0f - size[1] * d.crop[3];
    if (!(x1 > x0) || !(y1 > y0))
        return;
    const ImU32 colour = PackColour(d.tint, d.opacity);
    void* texture = GetGuiTextureHandle(sheet.texture);
    if (texture == nullptr || sheet.columns <= 0.0f || sheet.rows <= 0.0f)
    {
        List()->AddRectFilled(ToScreen(x0, y0), ToScreen(x1, y1), colour);
        return;
    }
    const f32 du = static_cast<f32>(d.span[0]) / sheet.columns;
    const f32 dv = static_cast<f32>(d.span[1]) / sheet.rows;
    const f32 u0 = static_cast<f32>(d.cell[0]) / sheet.columns;
    const f32 v0 = static_cast<f32>(d.cell[1]) / sheet.rows;
    List()->AddImage(reinterpret_cast<ImTextureID>(texture), ToScreen(x0, y0), ToScreen(x1, y1),
                     ImVec2(u0 + du * d.crop[0], v0 + dv * d.crop[1]),
                     ImVec2(u0 + du * (1.0f - d.crop[2]), v0 + dv * (1.0f - d.crop[3])), colour);
}

void CQorGuiHudCanvas::DrawCellRotated(const SQorSpriteSheet& sheet, const i32 (&cell)[2], const f32 (&centre)[2],
                                       f32 angle, f32 opacity)
{
    if (!Drawing() || !sheet.HasTexture() || !std::isfinite(angle))
        return;
    f32 size[2];
    CellSize(sheet, {1, 1}, 1.0f, size);
    const f32 c = std::cos(angle);
    const f32 s = std::sin(angle);
    // The corners top-left, top-right, bottom-right, bottom-left turned about the centre.
    const f32 corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    ImVec2 p[4];
    for (int i = 0; i < 4; ++i)
    {
        const f32 x = corners[i][0] * size[0];
        const f32 y = corners[i][1] * size[1];
        p[i] = ToScreen(centre[0] + x * c - y * s, centre[1] + x * s + y * c);
    }
    const ImU32 colour = PackColour({}, opacity);
    void* texture = GetGuiTextureHandle(sheet.texture);
    if (texture == nullptr || sheet.columns <= 0.0f || sheet.rows <= 0.0f)
    {
        List()->AddQuadFilled(p[0], p[1], p[2], p[3], colour);
        return;
    }
    const f32 u0 = static_cast<f32>(cell[0]) / sheet.columns;
    const f32 v0 = static_cast<f32>(cell[1]) / sheet.rows;
    const f32 u1 = u0 + 1.0f / sheet.columns;
    const f32 v1 = v0 + 1.0f / sheet.rows;
    List()->AddImageQuad(reinterpret_cast<ImTextureID>(texture), p[0], p[1], p[2], p[3], ImVec2(u0, v0),
                         ImVec2(u1, v0), ImVec2(u1, v1), ImVec2(u0, v1), colour);
}

void CQorGuiHudCanvas::DrawCellSector(const SQorSpriteSheet& sheet, const i32 (&)[2], const f32 (&centre)[2],
                                      f32 angle0, f32 angle1, f32 scale)
{
    if (!Drawing() || !sheet.HasTexture() || !std::isfinite(angle0) || !std::isfinite(angle1) || !(angle1 > angle0))
        return;
    const f32 radius = std::min(sheet.cellWidth, sheet.cellHeight) * scale / 2.0f;
    if (!(radius > 0.0f))
        return;
    // Angles run clockwise from the top; the library's run clockwise (y down) from the right.
    ImDrawList* list = List();
    list->PathLineTo(ToScreen(centre[0], centre[1]));
    list->PathArcTo(ToScreen(centre[0], centre[1]), radius, angle0 - kHalfPi, angle1 - kHalfPi, 24);
    list->PathFillConvex(IM_COL32_WHITE);
}

void CQorGuiHudCanvas::DrawTriangle(const f32 (&a)[2], const f32 (&b)[2], const f32 (&c)[2], SQorRgba8 colour)
{
    if (Drawing())
        List()->AddTriangleFilled(ToScreen(a[0], a[1]), ToScreen(b[0], b[1]), ToScreen(c[0], c[1]),
                                  PackColour(colour));
}

void CQorGuiHudCanvas::DrawCircle(const f32 (&centre)[2], f32 radius, u32 segments, SQorRgba8 colour)
{
    if (Drawing() && radius > 0.0f)
        List()->AddCircleFilled(ToScreen(centre[0], centre[1]), radius, PackColour(colour),
                                static_cast<int>(std::min<u32>(segments, 512u)));
}

void CQorGuiHudCanvas::DrawRect(const f32 (&corner)[2], const f32 (&size)[2], f32 rounding, SQorRgba8 colour)
{
    if (Drawing() && size[0] > 0.0f && size[1] > 0.0f)
        List()->AddRectFilled(ToScreen(corner[0], corner[1]), ToScreen(corner[0] + size[0], corner[1] + size[1]),
                              PackColour(colour), std::isfinite(rounding) ? std::max(rounding, 0.0f) : 0.0f);
}

void CQorGuiHudCanvas::PushFont(CSymbol64 font)
{
    if (Drawing())
        NZyrGui::PushFont(font.Value());
}

void CQorGuiHudCanvas::PopFont()
{
    if (Drawing())
        NZyrGui::PopFont();
}

void CQorGuiHudCanvas::CalcTextSize(const char* text, f32 size[2])
{
    size[0] = size[1] = 0.0f;
    if (!Drawing() || text == nullptr)
        return;
    const NZyrGui::SVec2 s = NZyrGui::CalcTextSize(text, nullptr, false, -1.0f);
    size[0] = s.x;
    size[1] = s.y;
}

void CQorGuiHudCanvas::SetCursorPos(const f32 (&position)[2])
{
    if (Drawing())
        NZyrGui::SetCursorPos({position[0], position[1]});
}

void CQorGuiHudCanvas::Text(const char* text, SQorRgba8 colour)
{
    if (Drawing() && text != nullptr)
        NZyrGui::TextColored(PackColour(colour), text);
}

void CQorGuiHudCanvas::PushTextShadow(bool on, const f32 (&offset)[2], SQorRgba8 colour)
{
    if (Drawing())
        NZyrGui::PushTextShadowU32(on, {offset[0], offset[1]}, PackColour(colour));
}

void CQorGuiHudCanvas::PopTextShadow()
{
    if (Drawing())
        NZyrGui::PopTextShadow();
}

void CQorGuiHudCanvas::PushRenderScale(f32 x, f32 y)
{
    if (Drawing())
        NZyrGui::PushRenderScale({x, y});
}

void CQorGuiHudCanvas::PopRenderScale()
{
    if (Drawing())
        NZyrGui::PopRenderScale();
}
} // namespace NZyrEngine
