/*
 * Draws cells of texture sheets in the GUI and keeps the table of textures they are drawn from. A
 * sheet description comes from script data or from the fixed button icon layout; ComputeSheetQuad
 * turns a cell into a drawn size and texture coordinates, and the draw methods pass these on with
 * the handle that GetGuiTextureHandle finds. That lookup does not load anything, so LoadGuiTexture
 * has to have run for the asset before a handle can be found. The texture class, the entries and a
 * generation counter are shared by the whole process.
 */
#include "game/qorvale/ui_sheet.h"

#include "containers/error.h"
#include "game/qorvale/script_native_bodies.h"
#include "gs/graphics_resources.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "resource/resource_instance.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace NZyrEngine
{
namespace NUiSheet
{
using NZyrGui::SVec2;

// A span of one cell.
constexpr i32 kOneCell[2] = {1, 1};
// The button icon sheet: 16 x 16 cells of 128 x 128 pixels.
constexpr f32 kIconSheetCells = 16.0f;
constexpr f32 kIconCellPixels = 128.0f;

// When the bounds cross (high below low) the result is low, a case std::clamp does not allow.
// AxisQuad can meet it with a count below 1, where count - 1 is negative and the cell index
// becomes 0.
f32 Clamp(f32 value, f32 low, f32 high)
{
    return std::max(low, std::min(value, high));
}

// The result for one axis: the drawn length in pixels with the scale applied, and the texture
// coordinates of its two ends as fractions of the whole sheet.
struct SAxisQuad
{
    f32 size = 0.0f;
    f32 t0 = 0.0f;
    f32 t1 = 0.0f;
};

// One axis of a cell quad: cells of cellPixels, count of them in the sheet.
SAxisQuad AxisQuad(f32 count, f32 cellPixels, i32 first, i32 span, f32 offset, f32 window, f32 scale)
{
    // A first cell outside the sheet is moved to the nearest one, and a span is cut at the sheet's
    // edge: with 16 cells, first 20 and span 3 become cell 15 and a single cell.
    const f32 i = Clamp(static_cast<f32>(first), 0.0f, count - 1.0f);
    const f32 run = std::min(static_cast<f32>(std::max(span, 1)), count - i) * cellPixels;
    const f32 start = i * cellPixels;
    const f32 end = start + run;
    const f32 centre = start + run / 2.0f + offset;
    // The window is the part of the run to show, centred on it. A window of 0 or less, or one as
    // large as the run, shows all of it.
    const f32 half = (window > 0.0f && window < run ? window : run) / 2.0f;
    // Both ends are held inside the run, so an offset never shows a neighbouring cell; the drawn
    // part shrinks instead. For cell 2 of 16 at 128 pixels with window 64, the run is 256 to 384
    // and the centre 320, giving 288 to 352 and a length of 64. With offset 50 the centre is 370,
    // giving 338 to 384 and a length of 46.
    const f32 high = Clamp(centre + half, start, end);
    const f32 low = Clamp(centre - half, start, end);
    const f32 total = count * cellPixels;
    // The scale affects only the drawn length. In the first example above, with a scale of 0.5,
    // the length is 32 while the coordinates stay 288 / 2048 and 352 / 2048.
    return {(high - low) * scale, low / total, high / total};
}

// Multiplies the top byte of the colour, its alpha, and leaves the other three bytes alone.
// 0x80FFFFFF with alpha 0.5 gives 128 * 0.5 = 64, so 0x40FFFFFF; an alpha of 3 stops at 255.
u32 ScaleAlpha(u32 colour, f32 alpha)
{
    const f32 scaled = static_cast<f32>(colour >> 24) * alpha;
    // The test against 0 comes before the cast, because converting a negative or NaN float to an
    // unsigned integer is undefined.
    const u32 byte = scaled > 0.0f ? static_cast<u32>(std::min(scaled, 255.0f)) : 0u;
    return (colour & 0x00FFFFFFu) | (byte << 24);
}

// The pivot in pixels: below 0 half the drawn size, else the pivot scaled.
SVec2 PivotPixels(SVec2 pivot, const SCellQuad& quad, SVec2 scale)
{
    // quad.width and quad.height already contain the scale, so only a pivot given by the caller is
    // multiplied by it. Each axis is decided on its own.
    return {pivot.x < 0.0f ? quad.width / 2.0f : pivot.x * scale.x,
            pivot.y < 0.0f ? quad.height / 2.0f : pivot.y * scale.y};
}

// Owns the resource instance of one asset; the table holds at most one entry for each symbol.
struct STextureEntry
{
    CSymbol64 asset;
    std::unique_ptr<CResourceInstance> instance;
};

std::unique_ptr<CResourceInstance> MakeTextureInstance()
{
    return std::make_unique<CResourceInstanceT<CGTextureResource>>();
}

// Stands in when no view function has been set: every lookup then yields a null handle, even for a
// loaded texture.
void* NoView(CResourceInstance*)
{
    return nullptr;
}

struct STextureTable
{
    SGuiTextureClass textureClass{&MakeTextureInstance, &NoView};
    std::vector<STextureEntry> entries; // sorted by symbol
};

// Raised by every change of the table's entries or class (outside the table: read for every HUD cell drawn).
u64 g_textureGeneration = 1;

// Built on first use, so it is ready however early in the program a caller reaches it.
STextureTable& Textures()
{
    static STextureTable table;
    return table;
}

// Binary search for the first entry whose symbol is not below the asset's. The result may be the
// end or another asset's entry, so a caller has to check both before using it; it is also the
// place where a new entry keeps the order.
std::vector<STextureEntry>::iterator FindSlot(CSymbol64 asset)
{
    std::vector<STextureEntry>& entries = Textures().entries;
    return std::lower_bound(entries.begin(), entries.end(), asset.Value(),
                            [](const STextureEntry& e, u64 value) { return e.asset.Value() < value; });
}
} // namespace NUiSheet

using namespace NUiSheet;

bool SUiSheet::HasCells() const
{
    return texture.Value() != CSymbol64::kEmpty && columns > 0.0f && rows > 0.0f && cellWidth > 0.0f &&
           cellHeight > 0.0f;
}

SCellQuad ComputeSheetQuad(const SUiSheet& sheet, const i32 (&cell)[2], const i32 (&span)[2], SVec2 offset,
                           SVec2 window, SVec2 scale)
{
    // Keeps AxisQuad from dividing by a sheet size of 0. Only the dimensions are tested here, not
    // the texture, so the geometry can be computed without one.
    if (!(sheet.columns > 0.0f && sheet.rows > 0.0f && sheet.cellWidth > 0.0f && sheet.cellHeight > 0.0f))
        return {};
    const SAxisQuad x = AxisQuad(sheet.columns, sheet.cellWidth, cell[0], span[0], offset.x, window.x, scale.x);
    const SAxisQuad y = AxisQuad(sheet.rows, sheet.cellHeight, cell[1], span[1], offset.y, window.y, scale.y);
    return {x.size, y.size, x.t0, y.t0, x.t1, y.t1};
}

SUiSheet ButtonIconSheet(CSymbol64 texture)
{
    return {texture, kIconSheetCells, kIconSheetCells, kIconCellPixels, kIconCellPixels};
}

SCellQuad ComputeButtonIconQuad(const i32 (&cell)[2], f32 scale, SVec2 window, SVec2 offset)
{
    // The texture symbol is only a filler, since the quad depends on the sheet's dimensions alone.
    return ComputeSheetQuad(ButtonIconSheet(CSymbol64(0)), cell, kOneCell, offset, window, {scale, scale});
}

void SUiSheet::Draw(const i32 (&cell)[2], const i32 (&span)[2], SVec2 position, f32 alpha, SVec2 scale,
                    SVec2 window, SVec2 pivot, SVec2 offset, u32 colour, u32 border, const f32 (&crop)[4]) const
{
    // Also covers the empty sheets that ReadUiSheet and GetUiSheet return, so a caller may draw
    // their result without testing it.
    if (!HasCells())
        return;
    const SCellQuad quad = ComputeSheetQuad(*this, cell, span, offset, window, scale);
    // PivotPixels has to get the same scale as the quad, or the pivot would drift away from the
    // drawn cell.
    NZyrGui::CenteredImage(GetGuiTextureHandle(texture), {quad.u0, quad.v0}, {quad.u1, quad.v1}, position,
                           {quad.width, quad.height}, PivotPixels(pivot, quad, scale), ScaleAlpha(colour, alpha),
                           border, crop);
}

void SUiSheet::DrawRotated(const i32 (&cell)[2], const i32 (&span)[2], SVec2 position, f32 radians, f32 scale,
                           SVec2 window, SVec2 pivot, SVec2 offset, u32 colour, u32 border) const
{
    if (!HasCells())
        return;
    const SCellQuad quad = ComputeSheetQuad(*this, cell, span, offset, window, {scale, scale});
    NZyrGui::RotatedImage(GetGuiTextureHandle(texture), {quad.u0, quad.v0}, {quad.u1, quad.v1}, position,
                          {quad.width, quad.height}, PivotPixels(pivot, quad, {scale, scale}), radians, colour, border);
}

void SUiSheet::DrawArc(const i32 (&cell)[2], const i32 (&span)[2], SVec2 position, f32 start, f32 end, f32 rotation,
                       f32 scale, SVec2 window, SVec2 pivot, SVec2 offset, u32 colour, u32 border) const
{
    if (!HasCells())
        return;
    const SCellQuad quad = ComputeSheetQuad(*this, cell, span, offset, window, {scale, scale});
    (void)NZyrGui::ArcImage(GetGuiTextureHandle(texture), {quad.u0, quad.v0}, {quad.u1, quad.v1}, position,
                            {quad.width, quad.height}, PivotPixels(pivot, quad, {scale, scale}), start, end, rotation,
                            colour, border);
}

void SUiSheet::DrawCell(const i32 (&cell)[2], const i32 (&span)[2], SVec2 position, SVec2 window, SVec2 pivot,
                        SVec2 offset, u32 colour, u32 border, const f32 (&crop)[4]) const
{
    Draw(cell, span, position, 1.0f, {1.0f, 1.0f}, window, pivot, offset, colour, border, crop);
}

void SUiSheet::DrawScaled(const i32 (&cell)[2], const i32 (&span)[2], SVec2 position, f32 alpha, f32 scale,
                          SVec2 window, SVec2 pivot, SVec2 offset, u32 colour, u32 border, const f32 (&crop)[4]) const
{
    Draw(cell, span, position, alpha, {scale, scale}, window, pivot, offset, colour, border, crop);
}

void SUiSheet::DrawSimple(const i32 (&cell)[2], SVec2 position, SVec2 window, SVec2 pivot, SVec2 offset, u32 colour,
                          u32 border, const f32 (&crop)[4]) const
{
    Draw(cell, kOneCell, position, 1.0f, {1.0f, 1.0f}, window, pivot, offset, colour, border, crop);
}

void SUiSheet::DrawSingleScaled(const i32 (&cell)[2], SVec2 position, f32 alpha, f32 scale, SVec2 window,
                                SVec2 pivot, SVec2 offset, u32 colour, u32 border, const f32 (&crop)[4]) const
{
    Draw(cell, kOneCell, position, alpha, {scale, scale}, window, pivot, offset, colour, border, crop);
}

void SUiSheet::DrawRotatedCell(const i32 (&cell)[2], SVec2 position, f32 radians, f32 scale, SVec2 window,
                               SVec2 pivot, SVec2 offset, u32 colour, u32 border) const
{
    DrawRotated(cell, kOneCell, position, radians, scale, window, pivot, offset, colour, border);
}

void SUiSheet::DrawArcCell(const i32 (&cell)[2], SVec2 position, f32 start, f32 end, f32 rotation, f32 scale,
                           SVec2 window, SVec2 pivot, SVec2 offset, u32 colour, u32 border) const
{
    DrawArc(cell, kOneCell, position, start, end, rotation, scale, window, pivot, offset, colour, border);
}

// Reads an entry of the form [texture, [columns, rows], [cell width, cell height]]. Without a
// texture the sheet stays empty and the numbers are not read; a number that is missing becomes 0,
// which makes HasCells false.
SUiSheet ReadUiSheet(CSquirrelScript* script, const char* path)
{
    SUiSheet sheet;
    if (script == nullptr || path == nullptr)
        return sheet;
    char element[600];
    std::snprintf(element, sizeof(element), "%s[0]", path);
    sheet.texture = script->GetSymbol(element, CSymbol64(), false);
    if (sheet.texture.Value() == CSymbol64::kEmpty)
        return sheet;
    static const char* const kSuffixes[4] = {"[1][0]", "[1][1]", "[2][0]", "[2][1]"};
    // Runs parallel to kSuffixes: the two lists have to keep the same order.
    f32* fields[4] = {&sheet.columns, &sheet.rows, &sheet.cellWidth, &sheet.cellHeight};
    for (int i = 0; i < 4; ++i)
    {
        std::snprintf(element, sizeof(element), "%s%s", path, kSuffixes[i]);
        *fields[i] = static_cast<f32>(script->GetInteger(element, 0, false));
    }
    return sheet;
}

SUiSheet GetUiSheet(CSquirrelHost* host, const char* name)
{
    if (host == nullptr || name == nullptr)
        return {};
    CSquirrelScript* data = host->FindScript(CSymbol64(CSymbol64::HashString("ui_data")), true);
    if (data == nullptr)
        return {};
    char path[512];
    std::snprintf(path, sizeof(path), "sheets|%s", name);
    return ReadUiSheet(data, path);
}

// Draws the button's outline and its centred icon, and returns true on a frame where mouse button
// 0 is released over it.
bool DrawIconButton(const SIconButton& button)
{
    NZyrGui::PushID(button.label);
    const i32 cell[2] = {button.cellColumn, button.cellRow};
    const SCellQuad icon = ComputeButtonIconQuad(cell, 1.0f, button.window, {0.0f, 0.0f});
    const SVec2 at = NZyrGui::GetCursorPos();
    // Reserves the button's area as an item. The hover test below refers to this item, so it has
    // to run before anything else is drawn.
    NZyrGui::Dummy(button.size);
    u32 state = button.normal;
    bool clicked = false;
    if (NZyrGui::IsItemHovered())
    {
        state = NZyrGui::IsMouseDown(0) ? button.pressed : button.hover;
        clicked = NZyrGui::IsMouseReleased(0);
    }
    u32 outline = 0;
    for (int i = 0; i < 4; ++i)
    {
        // Multiplies tint and state colour one byte at a time, alpha included. Bytes 128 and 255
        // give about 128.25 + 0.5, cut to 128; 255 and 255 give 256, which the limit brings back
        // to 255 so that it cannot spill into the next byte.
        const f32 a = static_cast<f32>((button.tint >> (8 * i)) & 0xFF) / 255.0f;
        const f32 b = static_cast<f32>((state >> (8 * i)) & 0xFF) / 255.0f;
        const u32 byte = std::min<u32>(255u, static_cast<u32>(a * b * 255.5f + 0.5f));
        outline |= byte << (8 * i);
    }
    NZyrGui::Rectangle(at, button.size, outline, 0.0f);
    NZyrGui::SetCursorPos({at.x + (button.size.x - icon.width) / 2.0f, at.y + (button.size.y - icon.height) / 2.0f});
    NZyrGui::Image(GetGuiTextureHandle(button.icon), {icon.width, icon.height}, {icon.u0, icon.v0},
                   {icon.u1, icon.v1}, state, 0);
    // Puts the cursor at the button's top right corner, so that the next item follows without a
    // gap.
    if (button.sameLine)
        NZyrGui::SetCursorPos({at.x + button.size.x, at.y});
    NZyrGui::PopID();
    return clicked;
}

// Entries that are already loaded stay in the table and from now on go through the new view
// function, which therefore has to accept instances made by the earlier class.
void SetGuiTextureClass(const SGuiTextureClass& textureClass)
{
    STextureTable& table = Textures();
    table.textureClass = textureClass.make != nullptr ? textureClass : SGuiTextureClass{&MakeTextureInstance, &NoView};
    if (table.textureClass.view == nullptr)
        table.textureClass.view = &NoView;
    ++g_textureGeneration;
}

ErrCode LoadGuiTexture(CSymbol64 asset)
{
    STextureTable& table = Textures();
    auto slot = FindSlot(asset);
    if (slot != table.entries.end() && slot->asset == asset)
        return kOk;
    std::unique_ptr<CResourceInstance> instance = table.textureClass.make();
    // A class that makes no instance counts as success: nothing is stored, and later lookups of
    // the asset give null.
    if (instance == nullptr)
        return kOk;
    const ErrCode code = instance->LoadAndActivate(ResolveAssetSymbol(asset));
    // The instance is destroyed on return and the table is unchanged, so a later call tries the
    // load again.
    if (code != kOk)
        return code;
    // The slot is searched for again, because an iterator found before the load would be stale if
    // the load had changed the table.
    table.entries.insert(FindSlot(asset), STextureEntry{asset, std::move(instance)});
    ++g_textureGeneration;
    return kOk;
}

void* GetGuiTextureHandle(CSymbol64 asset)
{
    STextureTable& table = Textures();
    if (table.entries.empty())
        return nullptr;
    auto slot = FindSlot(asset);
    return slot != table.entries.end() && slot->asset == asset ? table.textureClass.view(slot->instance.get())
                                                               : nullptr;
}

u64 GetGuiTextureCount()
{
    return Textures().entries.size();
}

u64 GetGuiTextureGeneration()
{
    return g_textureGeneration;
}

void FreeGuiTextures()
{
    STextureTable& table = Textures();
    for (STextureEntry& entry : table.entries)
    {
        // A failed release changes nothing at shutdown: its error record is released unreported.
        ErrCode code = entry.instance->DeactivateAndUnload();
        ReleaseError(&code);
    }
    // Swapping with an empty vector destroys the instances, now unloaded, and also gives back the
    // vector's memory, which clear() would keep.
    std::vector<STextureEntry>().swap(table.entries);
    ++g_textureGeneration;
}
} // namespace NZyrEngine
