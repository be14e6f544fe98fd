/*
 * Draws HUD sprites, shapes and text straight into ImGui draw lists, one overlay for each pushed
 * viewport. PushViewport picks the draw list and opens the outermost rectangle, layouts and
 * sub-windows nest clipped rectangles inside it, and PopViewport closes whatever is still open in
 * reverse order. Drawing calls map their coordinates through ScreenX and ScreenY before writing to
 * List(). Results that are costly to work out (sheet lookups, layout rectangles, texture handles,
 * tessellated shapes, text sizes) are kept in small fixed tables, and each hit is checked against
 * what it was made from. The stacks of viewports, rectangles, fonts and shadows depend on every
 * push being matched by its pop.
 */
#include "game/qorvale/client/gui_hud_canvas.h"

#include "game/qorvale/ui_rect.h"
#include "game/qorvale/ui_sheet.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace NZyrEngine
{
namespace
{
constexpr f32 kHalfPi = 1.57079632679f;

// Opacity scales the alpha only, the colour channels pass through unchanged. A NaN or infinite
// opacity counts as 0, which hides the shape. Alpha 255 at opacity 0.5 gives 127.5, which becomes
// 128.
ImU32 PackColour(SQorRgba8 c, f32 opacity)
{
    const f32 alpha = std::isfinite(opacity) ? std::clamp(opacity, 0.0f, 1.0f) : 0.0f;
    // The alpha byte rounded half away from zero: the product is a float in [0, 255], so adding a half in double
    // is exact and truncating it rounds as std::lround does, without a library call for every shape.
    const f32 scaled = static_cast<f32>(c.a) * alpha;
    return IM_COL32(c.r, c.g, c.b, static_cast<int>(static_cast<f64>(scaled) + 0.5));
}

// The kinds of kept shapes.
constexpr u32 kKeptRect = 1;
constexpr u32 kKeptCircle = 2;

// The colour at full opacity (what PackColour gives for opacity 1, without the rounding).
ImU32 PackColour(SQorRgba8 c)
{
    return IM_COL32(c.r, c.g, c.b, c.a);
}

} // namespace

bool CQorGuiHudCanvas::AddSpriteSheet(const char* name, const SQorSpriteSheet& sheet)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    // The name being added may be remembered as missing, in m_missing or as a -1 in m_asked, so
    // both memories are emptied. Otherwise GetSpriteSheet would go on returning an empty sheet for
    // a name that now exists.
    for (char(&missing)[32] : m_missing)
        missing[0] = '\0';
    for (SAskedSheet& asked : m_asked)
        asked = SAskedSheet{};
    const CSymbol64 key = HudSymbol(name);
    for (u32 i = 0; i < m_sheetCount; ++i)
        if (m_sheets[i].name == key)
        {
            // A known name has its sheet replaced in its own slot, so indices into m_sheets stay
            // valid and a full table can still update its entries.
            m_sheets[i].sheet = sheet;
            return true;
        }
    if (m_sheetCount == kMaxSheets)
        return false;
    SNamedSheet& entry = m_sheets[m_sheetCount++];
    entry.name = key;
    entry.sheet = sheet;
    // A name that does not fit with its terminator is not copied. FindSheet then reaches the sheet
    // through its symbol instead of its text.
    if (std::strlen(name) < sizeof(entry.text))
        std::strcpy(entry.text, name);
    return true;
}

// Returns the sheet by value, empty for an unknown name. Recent answers, misses included, are
// remembered by the caller's pointer, so a HUD asking with the same literal each frame needs one
// pointer match and one string compare.
SQorSpriteSheet CQorGuiHudCanvas::GetSpriteSheet(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return {};
    // The address alone does not prove a match, since a caller may reuse a buffer for another
    // name, so the text is compared as well.
    for (const SAskedSheet& asked : m_asked)
        if (asked.address == name && std::strcmp(asked.text, name) == 0)
            return asked.sheet >= 0 ? m_sheets[asked.sheet].sheet : SQorSpriteSheet{};
    const i32 found = FindSheet(name);
    if (std::strlen(name) < sizeof(m_asked[0].text))
    {
        SAskedSheet& asked = m_asked[m_askedNext];
        asked.address = name;
        std::strcpy(asked.text, name);
        asked.sheet = found;
        // The memory is a ring: the oldest answer is overwritten, and losing one costs just
        // another FindSheet.
        m_askedNext = (m_askedNext + 1) % kMaxAsked;
    }
    return found >= 0 ? m_sheets[found].sheet : SQorSpriteSheet{};
}

// Gives an index into m_sheets, or -1. Remembered misses are compared with their exact case, so a
// second spelling of a missing name is hashed once and takes a slot of its own.
i32 CQorGuiHudCanvas::FindSheet(const char* name)
{
    // The text first (names fold case, as their symbols do), the symbol for the rest.
    for (u32 i = 0; i < m_sheetCount; ++i)
        if (m_sheets[i].text[0] != '\0' && strcasecmp(m_sheets[i].text, name) == 0)
            return static_cast<i32>(i);
    for (const char(&missing)[32] : m_missing)
        if (missing[0] != '\0' && std::strcmp(missing, name) == 0)
            return -1;
    const CSymbol64 key = HudSymbol(name);
    for (u32 i = 0; i < m_sheetCount; ++i)
        if (m_sheets[i].name == key)
            return static_cast<i32>(i);
    // Names too long for a slot are not remembered and are hashed again at each miss.
    if (std::strlen(name) < sizeof(m_missing[0]))
    {
        std::strcpy(m_missing[m_missingNext], name);
        m_missingNext = (m_missingNext + 1) % kMaxMissing;
    }
    return -1;
}

void CQorGuiHudCanvas::OverlayName(u64 viewIndex, char (&name)[32])
{
    // "##qorhud" and the index in decimal (formatted by hand: every HUD frame names its overlays).
    static constexpr char kPrefix[] = "##qorhud";
    std::memcpy(name, kPrefix, sizeof(kPrefix) - 1);
    // The largest u64 has 20 digits, so the name needs at most 8 + 20 + 1 = 29 of its 32 bytes.
    // Digits come out lowest first and are copied back reversed: view 12 yields '2', '1' and ends
    // as "##qorhud12". The do-while gives view 0 its single digit.
    char digits[20];
    u32 count = 0;
    do
    {
        digits[count++] = static_cast<char>('0' + viewIndex % 10);
        viewIndex /= 10;
    } while (viewIndex != 0);
    u32 at = sizeof(kPrefix) - 1;
    while (count > 0)
        name[at++] = digits[--count];
    name[at] = '\0';
}

void CQorGuiHudCanvas::PushViewport(u64 viewIndex)
{
    // The depth grows even past kMaxViewportDepth, where nothing is recorded, so that each
    // PopViewport still undoes exactly one push.
    const u32 entry = m_depth++;
    if (entry >= kMaxViewportDepth)
        return;
    m_overlayView[entry] = viewIndex;
    // Taken before the viewport's own rectangle is pushed, so PopViewport closes that one too when
    // it unwinds to this depth.
    m_viewportRectDepth[entry] = m_rectDepth;
    // The same view pushed inside itself draws on into the overlay that is open.
    m_overlayReused[entry] = entry > 0 && m_overlayOpen[entry - 1] && m_overlayView[entry - 1] == viewIndex;
    m_overlayOpen[entry] = m_overlayReused[entry] || NZyrGui::IsFrameOpen();
    if (!m_overlayOpen[entry])
        return;
    m_overlayHosted[entry] = false;
    if (!m_overlayReused[entry])
    {
        // The HUD stays on while the debug GUI is hidden.
        NZyrGui::BeginVisibleGui();
        NZyrGui::PushViewport(viewIndex);
        // With no window open the viewport's host window is current: the HUD draws straight into it, behind every
        // window, as into an overlay of its own but without the cost of one.
        m_overlayHosted[entry] = NZyrGui::IsViewportHostCurrent();
        if (!m_overlayHosted[entry])
        {
            char name[32];
            OverlayName(viewIndex, name);
            NZyrGui::SetNextWindowPos({0.0f, 0.0f}, ImGuiCond_Always);
            NZyrGui::SetNextWindowSize(NZyrGui::GetViewportSize(), ImGuiCond_Always);
            const i32 flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                              ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                              ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                              ImGuiWindowFlags_NoNavInputs | NZyrGui::kWindowCreateAtBack;
            NZyrGui::Begin(name, nullptr, flags);
        }
        // Fetched only now, because the current window has to be the overlay just begun or the
        // viewport's host. The list is kept per entry, so nested entries of the same view can
        // share it.
        m_lists[entry] = ImGui::GetWindowDrawList();
        // The viewport's client region, as the layout windows of the GUI natives take it.
        const NZyrGui::SVec2 client = NZyrGui::GetClientSize();
        const NZyrGui::SVec2 corner = NZyrGui::GetClientPoint({0.0f, 0.0f});
        // The size is cut to whole pixels while the corner is kept as it is: a client area of
        // 1279.6 by 719.2 becomes 1279 by 719. BeginLayout uses these four numbers both as input
        // and as part of its lookup key.
        const f32 region[4] = {corner.x, corner.y, std::trunc(client.x), std::trunc(client.y)};
        std::memcpy(m_viewportRegion[entry], region, sizeof(region));
    }
    else
    {
        // A reused entry opens no window and pushes nothing on the GUI; it copies the enclosing
        // entry's list and region, and PopViewport leaves the window to that outer entry.
        m_overlayHosted[entry] = m_overlayHosted[entry - 1];
        m_lists[entry] = m_lists[entry - 1];
        std::memcpy(m_viewportRegion[entry], m_viewportRegion[entry - 1], sizeof(m_viewportRegion[entry]));
    }
    // The whole overlay (the viewport's rectangle from its corner), clipped to itself.
    const NZyrGui::SVec2 viewport = NZyrGui::GetViewportSize();
    const ImVec2 position = m_overlayHosted[entry] ? ImVec2(0.0f, 0.0f) : ImGui::GetWindowPos();
    const ImVec2 size = m_overlayHosted[entry] ? ImVec2(viewport.x, viewport.y) : ImGui::GetWindowSize();
    // Once a rectangle has overflowed, later ones are only counted too, even if there were room.
    // This keeps the order strict: counted rectangles are the innermost and come off first.
    if (m_rectDepth < kMaxRectDepth && m_rectOverflow == 0)
    {
        m_rects[m_rectDepth++] = {position.x, position.y, size.x, size.y};
        // The false replaces the current clip rectangle instead of intersecting with it, so the
        // overlay starts from its full area. OpenRect passes true, which keeps nested rectangles
        // inside their parents.
        List()->PushClipRect(position, ImVec2(position.x + size.x, position.y + size.y), false);
    }
    else
        ++m_rectOverflow;
}

void CQorGuiHudCanvas::PopViewport()
{
    if (m_depth == 0)
        return;
    const u32 entry = m_depth - 1;
    // The limit is tested first so the arrays are not read past their end. An entry that never
    // opened has no rectangle, window or GUI state to undo, so only the depth drops.
    if (entry >= kMaxViewportDepth || !m_overlayOpen[entry])
    {
        --m_depth;
        return;
    }
    // Rectangles left open inside the viewport close with it (into its draw list), then its own.
    while (m_rectOverflow > 0 || m_rectDepth > m_viewportRectDepth[entry])
        CloseRect();
    --m_depth;
    m_overlayOpen[entry] = false;
    // The window and the pushed GUI viewport belong to the outer entry of the same view. Ending
    // them here would cut off whatever that entry still has to draw.
    if (m_overlayReused[entry])
        return;
    // The closing calls mirror the opening ones in reverse: the window if one was begun, then the
    // viewport, then the visible GUI state.
    if (!m_overlayHosted[entry])
        NZyrGui::End();
    NZyrGui::PopViewport();
    NZyrGui::EndVisibleGui();
}

// Opens a clipped rectangle inside the current one. A rectangle that cannot be recorded is counted
// in m_rectOverflow, so its CloseRect takes the count down and leaves the real stack alone. With
// the stack full, two more opens give a count of 2, and the next two closes bring it back to 0
// before any clip rectangle is popped.
void CQorGuiHudCanvas::OpenRect(const f32 (&position)[2], const f32 (&size)[2])
{
    if (m_rectDepth == 0 || m_rectDepth >= kMaxRectDepth || m_rectOverflow > 0)
    {
        ++m_rectOverflow;
        return;
    }
    // A negative, NaN or infinite extent becomes 0, giving an empty rectangle that clips its
    // contents away while still keeping the stack balanced.
    const f32 w = std::isfinite(size[0]) ? std::max(size[0], 0.0f) : 0.0f;
    const f32 h = std::isfinite(size[1]) ? std::max(size[1], 0.0f) : 0.0f;
    const f32 x = ScreenX(std::isfinite(position[0]) ? position[0] : 0.0f);
    const f32 y = ScreenY(std::isfinite(position[1]) ? position[1] : 0.0f);
    m_rects[m_rectDepth++] = {x, y, w, h};
    List()->PushClipRect(ImVec2(x, y), ImVec2(x + w, y + h), true);
}

void CQorGuiHudCanvas::CloseRect()
{
    if (m_rectOverflow > 0)
    {
        --m_rectOverflow;
        return;
    }
    if (m_rectDepth == 0)
        return;
    --m_rectDepth;
    List()->PopClipRect();
}

// This is the full viewport, not the truncated client region that layouts are computed from.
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
    const SRect& r = m_rects[m_rectDepth - 1];
    List()->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h),
                          IM_COL32(0, 0, 0, static_cast<int>(std::lround((1.0f - brightness) * 255.0f))));
}

// Layouts are matched by the address of their configuration, not its content. A configuration
// edited in place, or another one at the same address, therefore needs this call before the next
// BeginLayout. Kept shapes and text sizes go as well; sheets and texture handles stay.
void CQorGuiHudCanvas::ForgetLayouts()
{
    m_shapeCount = 0;
    m_shapeNext = 0;
    m_layoutCount = 0;
    m_layoutNext = 0;
    // Entries are an index plus one, so 0 means none.
    for (u32& entry : m_layoutAt)
        entry = 0;
    for (SMeasuredText& entry : m_measured)
        entry = SMeasuredText{};
    for (SMeasuredText*& entry : m_measuredAt)
        entry = nullptr;
}

// Opens the rectangle that the configuration gives for layoutKey and returns its origin. The
// rectangle is computed once per configuration, key and viewport region, then served from
// m_layouts. The origin is zeroed first, so callers read a defined value even when nothing is
// opened.
void CQorGuiHudCanvas::BeginLayout(const char*, const CJson& config, const char* layoutKey, f32 origin[2])
{
    origin[0] = origin[1] = 0.0f;
    if (!Drawing() || layoutKey == nullptr)
        return;
    const f32(&region)[4] = m_viewportRegion[m_depth - 1];
    // The region is compared exactly, so a moved or resized viewport misses here and gets a
    // freshly computed rectangle.
    const auto sameRegion = [&](const SKeptLayout& entry)
    {
        return entry.config == &config && entry.region[0] == region[0] && entry.region[1] == region[1] &&
               entry.region[2] == region[2] && entry.region[3] == region[3];
    };
    const auto sameKey = [&](const SKeptLayout& entry)
    { return entry.keyAddress == layoutKey && sameRegion(entry) && std::strcmp(entry.keyText, layoutKey) == 0; };
    // Found by the key's address and text first (a buffer reused for another key no longer matches): the entry
    // last found at this address, else any; else by the key's hash.
    u32& lately = m_layoutAt[(reinterpret_cast<uintptr_t>(layoutKey) >> 3) % kLayoutAddresses];
    SKeptLayout* kept =
        lately != 0 && lately <= m_layoutCount && sameKey(m_layouts[lately - 1]) ? &m_layouts[lately - 1] : nullptr;
    for (u32 i = 0; i < m_layoutCount && kept == nullptr; ++i)
        if (sameKey(m_layouts[i]))
            kept = &m_layouts[i];
    if (kept == nullptr)
    {
        // Reached when the key's text is at an address not seen before or was too long to copy. A
        // match by hash spares the computation, and the entry then takes over the new address and
        // text below.
        const u64 key = CSymbol64::HashString(layoutKey);
        for (u32 i = 0; i < m_layoutCount && kept == nullptr; ++i)
            if (m_layouts[i].key == key && sameRegion(m_layouts[i]))
                kept = &m_layouts[i];
        if (kept == nullptr)
        {
            const SUiRect rect = ComputeUiRect(config, layoutKey, {region[0], region[1]}, {region[2], region[3]});
            kept = &m_layouts[m_layoutNext];
            *kept = SKeptLayout{};
            kept->config = &config;
            kept->key = key;
            // The first four values are the region used for matching. The remaining six form
            // kept->rect: position in 0 and 1, size in 2 and 3, origin in 4 and 5.
            const f32 values[10] = {region[0],       region[1],   region[2],   region[3],     rect.position.x,
                                    rect.position.y, rect.size.x, rect.size.y, rect.origin.x, rect.origin.y};
            std::memcpy(kept->region, values, sizeof(kept->region));
            std::memcpy(kept->rect, values + 4, sizeof(kept->rect));
            m_layoutNext = (m_layoutNext + 1) % kMaxLayouts;
            // The count follows the ring's next slot until that wraps to 0, then becomes
            // kMaxLayouts and stays there, since every slot is now filled.
            m_layoutCount = std::max(m_layoutCount, m_layoutNext == 0 ? kMaxLayouts : m_layoutNext);
        }
        // Keys too long for the copy are always hashed.
        const u64 length = std::strlen(layoutKey);
        // A null address never equals the non-null layoutKey, so sameKey cannot accept an entry
        // whose copied text was cut short.
        kept->keyAddress = length < sizeof(kept->keyText) ? layoutKey : nullptr;
        std::memcpy(kept->keyText, layoutKey, std::min<u64>(length, sizeof(kept->keyText) - 1));
        kept->keyText[std::min<u64>(length, sizeof(kept->keyText) - 1)] = '\0';
    }
    lately = static_cast<u32>(kept - m_layouts) + 1;
    OpenRect({kept->rect[0], kept->rect[1]}, {kept->rect[2], kept->rect[3]});
    origin[0] = kept->rect[4];
    origin[1] = kept->rect[5];
}

void CQorGuiHudCanvas::EndLayout()
{
    if (Drawing())
        CloseRect();
}

// A sub-window is just a nested clip rectangle, no ImGui window is begun. It shares the stack with
// layouts, so the two kinds must close in the reverse of the order they opened.
void CQorGuiHudCanvas::BeginSubWindow(const char*, const f32 (&position)[2], const f32 (&size)[2])
{
    if (Drawing())
        OpenRect(position, size);
}

void CQorGuiHudCanvas::EndSubWindow()
{
    if (Drawing())
        CloseRect();
}

// Handles hold for one texture generation only. The check against m_textureCount matters after a
// change of generation, when the table restarts at 0 while m_lastTexture may still point at an old
// slot.
inline void* CQorGuiHudCanvas::TextureHandle(CSymbol64 texture)
{
    const u64 generation = GetGuiTextureGeneration();
    // Most cells draw from the texture asked for last.
    if (generation == m_textureGeneration && m_lastTexture < m_textureCount &&
        m_textures[m_lastTexture].texture == texture)
        return m_textures[m_lastTexture].handle;
    return FindTextureHandle(texture, generation);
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
    // Written as negated comparisons so that NaN corners are rejected too, along with crops that
    // meet or cross, such as 0.5 from both sides.
    if (!(x1 > x0) || !(y1 > y0))
        return;
    const ImU32 colour = PackColour(d.tint, d.opacity);
    void* texture = TextureHandle(sheet.texture);
    // Without a usable texture or grid the cell is drawn as a plain rectangle in its tint. Leaving
    // here also keeps zero columns or rows out of the divisions below.
    if (texture == nullptr || sheet.columns <= 0.0f || sheet.rows <= 0.0f)
    {
        List()->AddRectFilled(ImVec2(ScreenX(x0), ScreenY(y0)), ImVec2(ScreenX(x1), ScreenY(y1)), colour);
        return;
    }
    // Texture coordinates are fractions of the sheet. Column 2 of 4 with a span of 1 starts at u =
    // 0.5 and is 0.25 wide; a left crop of 0.25 moves the start to 0.5625, matching the quarter
    // cut from the quad.
    const f32 du = static_cast<f32>(d.span[0]) / sheet.columns;
    const f32 dv = static_cast<f32>(d.span[1]) / sheet.rows;
    const f32 u0 = static_cast<f32>(d.cell[0]) / sheet.columns;
    const f32 v0 = static_cast<f32>(d.cell[1]) / sheet.rows;
    List()->AddImage(reinterpret_cast<ImTextureID>(texture), ImVec2(ScreenX(x0), ScreenY(y0)),
                     ImVec2(ScreenX(x1), ScreenY(y1)), ImVec2(u0 + du * d.crop[0], v0 + dv * d.crop[1]),
                     ImVec2(u0 + du * (1.0f - d.crop[2]), v0 + dv * (1.0f - d.crop[3])), colour);
}

// Searches the table for the current generation and asks the GUI on a miss. A null handle is kept
// like any other, so while it stays in the table the GUI is not asked again until the generation
// changes.
void* CQorGuiHudCanvas::FindTextureHandle(CSymbol64 texture, u64 generation)
{
    if (generation != m_textureGeneration)
    {
        m_textureGeneration = generation;
        m_textureCount = 0;
    }
    for (u32 i = 0; i < m_textureCount; ++i)
        if (m_textures[i].texture == texture)
        {
            m_lastTexture = i;
            return m_textures[i].handle;
        }
    void* handle = GetGuiTextureHandle(texture);
    // Once the table is full, further textures are looked up at each use and m_lastTexture keeps
    // its value.
    if (m_textureCount < kMaxKeptTextures)
    {
        m_lastTexture = m_textureCount;
        m_textures[m_textureCount++] = {texture, handle};
    }
    return handle;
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
        // With y pointing down, a positive angle turns clockwise: at a quarter turn the point
        // above the centre, (0, -h), lands at (h, 0) on its right.
        p[i] = ImVec2(ScreenX(centre[0] + x * c - y * s), ScreenY(centre[1] + x * s + y * c));
    }
    const ImU32 colour = PackColour({}, opacity);
    void* texture = TextureHandle(sheet.texture);
    if (texture == nullptr || sheet.columns <= 0.0f || sheet.rows <= 0.0f)
    {
        List()->AddQuadFilled(p[0], p[1], p[2], p[3], colour);
        return;
    }
    const f32 u0 = static_cast<f32>(cell[0]) / sheet.columns;
    const f32 v0 = static_cast<f32>(cell[1]) / sheet.rows;
    const f32 u1 = u0 + 1.0f / sheet.columns;
    const f32 v1 = v0 + 1.0f / sheet.rows;
    List()->AddImageQuad(reinterpret_cast<ImTextureID>(texture), p[0], p[1], p[2], p[3], ImVec2(u0, v0), ImVec2(u1, v0),
                         ImVec2(u1, v1), ImVec2(u0, v1), colour);
}

// Fills a plain white wedge; the sheet supplies only the radius, half the shorter cell side times
// scale. A 64 by 48 cell at scale 2 gives 48.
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
    // Starting the path at the centre makes the fill a pie slice; the arc alone would close along
    // its chord.
    list->PathLineTo(ImVec2(ScreenX(centre[0]), ScreenY(centre[1])));
    // A sector from 0 to kHalfPi becomes -kHalfPi to 0 for the library, which is the quarter from
    // the top round to the right.
    list->PathArcTo(ImVec2(ScreenX(centre[0]), ScreenY(centre[1])), radius, angle0 - kHalfPi, angle1 - kHalfPi, 24);
    list->PathFillConvex(IM_COL32_WHITE);
}

// Draws a shape by replaying vertices kept from an earlier one of the same kind and key, moved to
// the anchor (x, y) and recoloured. On a miss it runs draw and records what that added to the
// list. The key must hold everything that alters the geometry except anchor and colour. A vertex
// recorded at (110, 50) for anchor (100, 50) is kept as (10, 0), and for anchor (300, 80) is
// replayed at (310, 80).
template <typename Draw>
void CQorGuiHudCanvas::DrawKeptShape(u32 kind, const f32 (&key)[3], f32 x, f32 y, u32 colour, const Draw& draw)
{
    ImDrawList* list = List();
    const ImDrawListSharedData* shared = list->_Data;
    // These settings change the vertices the library produces, for instance through anti-aliasing
    // or circle precision, so a shape recorded under others must not be replayed.
    const auto sameSettings = [&](const SKeptShape& shape)
    {
        return shape.shared == shared && shape.listFlags == list->Flags &&
               shape.maxError == shared->CircleSegmentMaxError && shape.white[0] == shared->TexUvWhitePixel.x &&
               shape.white[1] == shared->TexUvWhitePixel.y;
    };
    for (u32 i = 0; i < m_shapeCount; ++i)
    {
        const SKeptShape& shape = m_shapes[i];
        if (shape.kind != kind || shape.key[0] != key[0] || shape.key[1] != key[1] || shape.key[2] != key[2] ||
            !sameSettings(shape))
            continue;
        list->PrimReserve(static_cast<int>(shape.indexCount), static_cast<int>(shape.vertexCount));
        const ImVec2 white = shared->TexUvWhitePixel;
        const u32 clear = colour & ~IM_COL32_A_MASK;
        // Read after PrimReserve, which may start a new vertex offset and restart the index count
        // when 16-bit indices would run out.
        const u32 base = list->_VtxCurrentIdx;
        ImDrawVert* vertex = list->_VtxWritePtr;
        for (u32 v = 0; v < shape.vertexCount; ++v)
        {
            vertex[v].pos = ImVec2(x + shape.positions[v][0], y + shape.positions[v][1]);
            vertex[v].uv = white;
            vertex[v].col = shape.solid[v] ? colour : clear;
        }
        ImDrawIdx* index = list->_IdxWritePtr;
        for (u32 n = 0; n < shape.indexCount; ++n)
            index[n] = static_cast<ImDrawIdx>(base + shape.indices[n]);
        // The write positions have to advance by exactly what was reserved, or the next primitive
        // would overwrite these vertices or index the wrong ones.
        list->_VtxWritePtr += shape.vertexCount;
        list->_IdxWritePtr += shape.indexCount;
        list->_VtxCurrentIdx += shape.vertexCount;
        return;
    }
    const int vertexStart = list->VtxBuffer.Size;
    const int indexStart = list->IdxBuffer.Size;
    draw(list);
    const u32 vertexCount = static_cast<u32>(list->VtxBuffer.Size - vertexStart);
    const u32 indexCount = static_cast<u32>(list->IdxBuffer.Size - indexStart);
    // The shape is already on screen at this point, so returning only means it is not kept. The
    // last test covers an index count that restarted while drawing, where the subtraction for base
    // would wrap below zero.
    if (vertexCount == 0 || vertexCount > kMaxShapeVertices || indexCount > kMaxShapeIndices ||
        list->_VtxCurrentIdx < vertexCount)
        return;
    // Kept only when every vertex is the library's filled-shape vertex (white pixel, colour or colour at alpha 0) at a
    // finite offset from the anchor.
    SKeptShape& shape = m_shapes[m_shapeNext];
    const u32 base = list->_VtxCurrentIdx - vertexCount;
    for (u32 v = 0; v < vertexCount; ++v)
    {
        const ImDrawVert& vertex = list->VtxBuffer[vertexStart + static_cast<int>(v)];
        if (vertex.uv.x != shared->TexUvWhitePixel.x || vertex.uv.y != shared->TexUvWhitePixel.y ||
            (vertex.col != colour && vertex.col != (colour & ~IM_COL32_A_MASK)))
        {
            // The slot may lie within m_shapeCount and still carry its former key. Clearing it
            // prevents a later lookup from replaying a mix of old and new vertices.
            shape = SKeptShape{};
            return;
        }
        shape.positions[v][0] = vertex.pos.x - x;
        shape.positions[v][1] = vertex.pos.y - y;
        shape.solid[v] = vertex.col == colour;
        // A shape at an endless place has no offsets to keep.
        if (!std::isfinite(shape.positions[v][0]) || !std::isfinite(shape.positions[v][1]))
        {
            shape = SKeptShape{};
            return;
        }
    }
    for (u32 n = 0; n < indexCount; ++n)
    {
        const u32 index = list->IdxBuffer[indexStart + static_cast<int>(n)];
        // Indices are stored relative to the shape's first vertex: with base 40, index 43 is kept
        // as 3. One that points outside the shape's own vertices could not be moved to another
        // place in a list.
        if (index < base || index >= base + vertexCount)
        {
            shape = SKeptShape{};
            return;
        }
        shape.indices[n] = static_cast<u16>(index - base);
    }
    shape.kind = kind;
    std::memcpy(shape.key, key, sizeof(shape.key));
    shape.shared = shared;
    shape.listFlags = list->Flags;
    shape.maxError = shared->CircleSegmentMaxError;
    shape.white[0] = shared->TexUvWhitePixel.x;
    shape.white[1] = shared->TexUvWhitePixel.y;
    shape.vertexCount = vertexCount;
    shape.indexCount = indexCount;
    m_shapeNext = (m_shapeNext + 1) % kMaxKeptShapes;
    m_shapeCount = std::max(m_shapeCount, m_shapeNext == 0 ? kMaxKeptShapes : m_shapeNext);
}

void CQorGuiHudCanvas::DrawTriangle(const f32 (&a)[2], const f32 (&b)[2], const f32 (&c)[2], SQorRgba8 colour)
{
    if (Drawing())
        List()->AddTriangleFilled(ImVec2(ScreenX(a[0]), ScreenY(a[1])), ImVec2(ScreenX(b[0]), ScreenY(b[1])),
                                  ImVec2(ScreenX(c[0]), ScreenY(c[1])), PackColour(colour));
}

void CQorGuiHudCanvas::DrawCircle(const f32 (&centre)[2], f32 radius, u32 segments, SQorRgba8 colour)
{
    if (!Drawing() || !(radius > 0.0f) || colour.a == 0)
        return;
    const ImVec2 at(ScreenX(centre[0]), ScreenY(centre[1]));
    const int count = static_cast<int>(std::min<u32>(segments, 512u));
    const ImU32 packed = PackColour(colour);
    // A segment count of 0 lets the library choose the tessellation itself, and such circles
    // bypass the kept shapes.
    if (count <= 0)
    {
        List()->AddCircleFilled(at, radius, packed, count);
        return;
    }
    const f32 key[3] = {radius, static_cast<f32>(count), 0.0f};
    DrawKeptShape(kKeptCircle, key, at.x, at.y, packed,
                  [&](ImDrawList* list) { list->AddCircleFilled(at, radius, packed, count); });
}

void CQorGuiHudCanvas::DrawRect(const f32 (&corner)[2], const f32 (&size)[2], f32 rounding, SQorRgba8 colour)
{
    if (!Drawing() || !(size[0] > 0.0f) || !(size[1] > 0.0f) || colour.a == 0)
        return;
    const ImVec2 a(ScreenX(corner[0]), ScreenY(corner[1]));
    const ImVec2 b(ScreenX(corner[0] + size[0]), ScreenY(corner[1] + size[1]));
    const f32 r = std::isfinite(rounding) ? std::max(rounding, 0.0f) : 0.0f;
    const ImU32 packed = PackColour(colour);
    // Square corners are two triangles, cheaper drawn than looked up.
    if (r <= 0.0f)
    {
        List()->AddRectFilled(a, b, packed, 0.0f);
        return;
    }
    const f32 key[3] = {size[0], size[1], r};
    DrawKeptShape(kKeptRect, key, a.x, a.y, packed, [&](ImDrawList* list) { list->AddRectFilled(a, b, packed, r); });
}

// Pushing the font that is already on top is recorded but not passed to the GUI, and the pushed
// flag tells PopFont which entries to undo there. Pushing A, A, B reaches the GUI twice, and
// popping B, A, A does too.
void CQorGuiHudCanvas::PushFont(CSymbol64 font)
{
    if (!Drawing())
        return;
    const bool same = m_fontDepth > 0 && m_fontDepth <= kMaxFontDepth && m_fonts[m_fontDepth - 1].font == font;
    if (!same)
        NZyrGui::PushFont(font.Value());
    if (m_fontDepth < kMaxFontDepth)
        m_fonts[m_fontDepth] = {font, !same};
    ++m_fontDepth;
}

void CQorGuiHudCanvas::PopFont()
{
    if (!Drawing() || m_fontDepth == 0)
        return;
    --m_fontDepth;
    if (m_fontDepth >= kMaxFontDepth || m_fonts[m_fontDepth].pushed)
        NZyrGui::PopFont();
}

// Measures a text, trying first the entry last used for this address, then the entries its hash
// can fall in, and ImGui last. Context, font and font size must all match, because the same text
// has another size under a different font.
void CQorGuiHudCanvas::CalcTextSize(const char* text, f32 size[2])
{
    size[0] = size[1] = 0.0f;
    if (!Drawing() || text == nullptr)
        return;
    const ImGuiContext* const context = GImGui;
    const void* const font = context->Font;
    const f32 fontSize = context->FontSize;
    const auto matches = [&](const SMeasuredText& kept)
    { return kept.context == context && kept.font == font && kept.fontSize == fontSize; };
    // The text asked for at this address last time, when it is still the same text.
    SMeasuredText*& lately = m_measuredAt[(reinterpret_cast<uintptr_t>(text) >> 3) % kMeasuredAddresses];
    // Comparing length + 1 characters includes the terminator, so a text that merely begins with
    // the kept one is not taken for it.
    if (lately != nullptr && lately->address == text && matches(*lately) &&
        std::strncmp(lately->text, text, lately->length + 1) == 0)
    {
        size[0] = lately->size[0];
        size[1] = lately->size[1];
        return;
    }
    // FNV-1a over the text, measuring its length on the way (texts too long to keep are measured each time).
    u32 hash = 2166136261u;
    u32 length = 0;
    while (text[length] != '\0' && length < sizeof(SMeasuredText::text))
    {
        hash = (hash ^ static_cast<u8>(text[length])) * 16777619u;
        ++length;
    }
    const bool keepable = length < sizeof(SMeasuredText::text);
    // The hash selects a group of kMeasuredGroup neighbouring slots. A text is only ever stored in
    // its own group, so a lookup compares a handful of entries instead of the whole table.
    SMeasuredText* const group = m_measured + (hash % (kMeasuredSlots / kMeasuredGroup)) * kMeasuredGroup;
    SMeasuredText* oldest = group;
    for (u32 i = 0; keepable && i < kMeasuredGroup; ++i)
    {
        SMeasuredText& kept = group[i];
        if (matches(kept) && kept.length == length && std::memcmp(kept.text, text, length) == 0)
        {
            kept.address = text;
            lately = &kept;
            size[0] = kept.size[0];
            size[1] = kept.size[1];
            return;
        }
        // Stamps are set when an entry is written, not when it is found, so the entry replaced is
        // the oldest written of its group, not the least used.
        if (group[i].stamp < oldest->stamp)
            oldest = &group[i];
    }
    // The arguments turn off wrapping and measure any part after "##" as well, which agrees with
    // DrawText drawing the whole string.
    const ImVec2 s = ImGui::CalcTextSize(text, nullptr, false, -1.0f);
    size[0] = s.x;
    size[1] = s.y;
    if (!keepable)
        return;
    SMeasuredText& entry = *oldest;
    entry.stamp = ++m_measureStamp;
    entry.context = context;
    entry.font = font;
    entry.fontSize = fontSize;
    entry.length = length;
    std::memcpy(entry.text, text, length);
    entry.text[length] = '\0';
    entry.size[0] = s.x;
    entry.size[1] = s.y;
    entry.address = text;
    lately = &entry;
}

// The position is stored unmapped; Text passes it through ScreenX and ScreenY when it draws, so it
// counts from the rectangle mapping in force at that moment.
void CQorGuiHudCanvas::SetCursorPos(const f32 (&position)[2])
{
    m_cursor[0] = std::isfinite(position[0]) ? position[0] : 0.0f;
    m_cursor[1] = std::isfinite(position[1]) ? position[1] : 0.0f;
}

void CQorGuiHudCanvas::DrawText(f32 x, f32 y, const char* text, u32 colour)
{
    List()->AddText(GImGui->Font, GImGui->FontSize, ImVec2(x, y), colour, text);
}

void CQorGuiHudCanvas::Text(const char* text, SQorRgba8 colour)
{
    if (!Drawing() || text == nullptr)
        return;
    const f32 x = ScreenX(m_cursor[0]);
    const f32 y = ScreenY(m_cursor[1]);
    // The shadow goes first so that the text covers it. Only the innermost entry counts: pushing
    // one with on set to false suppresses an outer shadow until it is popped.
    if (m_shadowDepth > 0 && m_shadowDepth <= kMaxShadowDepth && m_shadows[m_shadowDepth - 1].on)
    {
        const SShadow& shadow = m_shadows[m_shadowDepth - 1];
        DrawText(x + shadow.offset[0], y + shadow.offset[1], text, PackColour(shadow.colour));
    }
    DrawText(x, y, text, PackColour(colour));
    // The next line starts below this one.
    m_cursor[1] += ImGui::GetTextLineHeightWithSpacing();
}

// Unlike the fonts, shadows are tracked whether or not drawing is possible. Pushes beyond
// kMaxShadowDepth are only counted; text drawn at such a depth has no shadow.
void CQorGuiHudCanvas::PushTextShadow(bool on, const f32 (&offset)[2], SQorRgba8 colour)
{
    if (m_shadowDepth < kMaxShadowDepth)
    {
        SShadow& shadow = m_shadows[m_shadowDepth];
        shadow.on = on;
        shadow.offset[0] = std::isfinite(offset[0]) ? offset[0] : 0.0f;
        shadow.offset[1] = std::isfinite(offset[1]) ? offset[1] : 0.0f;
        shadow.colour = colour;
    }
    ++m_shadowDepth;
}

void CQorGuiHudCanvas::PopTextShadow()
{
    if (m_shadowDepth > 0)
        --m_shadowDepth;
}

// Push and pop both depend on Drawing(), so it has to give the same answer for the two, or the
// GUI's scale stack is left unbalanced.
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
