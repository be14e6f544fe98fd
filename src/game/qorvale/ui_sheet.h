#pragma once

// UI images: the GUI texture table (textures loaded by asset symbol, looked up by the GUI's draws), sheets that cut
// a texture into a grid of equal cells, the quad of a run of cells, the sheet drawers and the icon button.
//
// A cell quad on one axis: the run of span cells from the (clamped) first cell, cut at the sheet's last cell; a
// window narrower than the run keeps the part of that width centred on the run's middle plus offset, clamped into
// the run; the drawn size is the kept pixels times scale, the texture coordinates the kept pixels over the
// texture's size. A sheet with no texture, or with 0 (or negative) columns, rows or cell size, has no cells: its
// quad is all zero and its drawers draw nothing.
#include "base/types.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "gui/gui.h"

#include <memory>

namespace NZyrEngine
{
class CResourceInstance;
class CSquirrelHost;
class CSquirrelScript;

// A sheet: texture asset symbol (the empty symbol: no image), grid columns and rows, cell width and height in
// pixels. A plain image is a 1 x 1 sheet whose cell is the whole texture.
struct SUiSheet
{
    CSymbol64 texture;
    f32 columns = 0.0f;
    f32 rows = 0.0f;
    f32 cellWidth = 0.0f;
    f32 cellHeight = 0.0f;

    // True when the sheet names a texture and has cells of a size.
    bool HasCells() const;
    // Draws cells [cell, cell + span) at the window-local position: pivot components below 0 are half the drawn
    // size, others are scaled; the colour's alpha byte is multiplied by alpha (truncated); border alpha 0 draws no
    // outline; crop cuts {left, top, right, bottom} fractions from the quad and its texture coordinates alike.
    void Draw(const i32 (&cell)[2], const i32 (&span)[2], NZyrGui::SVec2 position, f32 alpha, NZyrGui::SVec2 scale,
              NZyrGui::SVec2 window, NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset, u32 colour, u32 border,
              const f32 (&crop)[4]) const;
    // Draw with alpha 1 and scale (1, 1).
    void DrawCell(const i32 (&cell)[2], const i32 (&span)[2], NZyrGui::SVec2 position, NZyrGui::SVec2 window,
                  NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset, u32 colour, u32 border, const f32 (&crop)[4]) const;
    // Draw with a uniform scale.
    void DrawScaled(const i32 (&cell)[2], const i32 (&span)[2], NZyrGui::SVec2 position, f32 alpha, f32 scale,
                    NZyrGui::SVec2 window, NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset, u32 colour, u32 border,
                    const f32 (&crop)[4]) const;
    // One cell with alpha 1 and scale (1, 1).
    void DrawSimple(const i32 (&cell)[2], NZyrGui::SVec2 position, NZyrGui::SVec2 window, NZyrGui::SVec2 pivot,
                    NZyrGui::SVec2 offset, u32 colour, u32 border, const f32 (&crop)[4]) const;
    // One cell with a uniform scale.
    void DrawSingleScaled(const i32 (&cell)[2], NZyrGui::SVec2 position, f32 alpha, f32 scale, NZyrGui::SVec2 window,
                          NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset, u32 colour, u32 border,
                          const f32 (&crop)[4]) const;
    // Draw's quad turned by radians about its pivot (uniform scale, no crop).
    void DrawRotated(const i32 (&cell)[2], const i32 (&span)[2], NZyrGui::SVec2 position, f32 radians, f32 scale,
                     NZyrGui::SVec2 window, NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset, u32 colour, u32 border) const;
    // DrawRotated of one cell.
    void DrawRotatedCell(const i32 (&cell)[2], NZyrGui::SVec2 position, f32 radians, f32 scale, NZyrGui::SVec2 window,
                         NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset, u32 colour, u32 border) const;
    // The part of the quad swept from start to end (radians) about its pivot, turned by rotation.
    void DrawArc(const i32 (&cell)[2], const i32 (&span)[2], NZyrGui::SVec2 position, f32 start, f32 end,
                 f32 rotation, f32 scale, NZyrGui::SVec2 window, NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset,
                 u32 colour, u32 border) const;
    // DrawArc of one cell.
    void DrawArcCell(const i32 (&cell)[2], NZyrGui::SVec2 position, f32 start, f32 end, f32 rotation, f32 scale,
                     NZyrGui::SVec2 window, NZyrGui::SVec2 pivot, NZyrGui::SVec2 offset, u32 colour, u32 border) const;
};

// The drawn part of a run of cells: size in pixels and texture coordinates.
struct SCellQuad
{
    f32 width = 0.0f;
    f32 height = 0.0f;
    f32 u0 = 0.0f;
    f32 v0 = 0.0f;
    f32 u1 = 0.0f;
    f32 v1 = 0.0f;
};

// The quad of span cells from cell (column, row) with the offset, window (0: the whole run) and scale, in pixels.
SCellQuad ComputeSheetQuad(const SUiSheet& sheet, const i32 (&cell)[2], const i32 (&span)[2], NZyrGui::SVec2 offset,
                           NZyrGui::SVec2 window, NZyrGui::SVec2 scale);
// The quad of one cell of the button icon sheet (16 x 16 cells of 128 x 128 pixels) at a uniform scale.
SCellQuad ComputeButtonIconQuad(const i32 (&cell)[2], f32 scale, NZyrGui::SVec2 window, NZyrGui::SVec2 offset);
// The fixed sheet the icon buttons cut their icons from.
SUiSheet ButtonIconSheet(CSymbol64 texture);

// The sheet stored at path in a script: [texture, [columns, rows], [cell width, cell height]] (texture as a symbol,
// the four as integers, default 0); no texture leaves the four at 0.
SUiSheet ReadUiSheet(CSquirrelScript* script, const char* path);
// The sheet "sheets|<name>" of the host's "ui_data" script (found also while inactive); none without either.
SUiSheet GetUiSheet(CSquirrelHost* host, const char* name);

// The icon button: an item of the button size outlined in the tint times the state colour, the icon cell centred
// on it in the state colour; hovered it takes the hover colour, or the pressed colour while the left button is
// down, and a release of the left button over it clicks it.
struct SIconButton
{
    const char* label = "";
    NZyrGui::SVec2 size;
    u32 tint = 0;
    CSymbol64 icon;
    i32 cellColumn = 0;
    i32 cellRow = 0;
    NZyrGui::SVec2 window;
    bool sameLine = false;
    u32 normal = 0xFFFFFFFFu;
    u32 hover = 0xFFCCCCCCu;
    u32 pressed = 0xFF999999u;
};
// Draws the button; true when it was clicked in this frame.
bool DrawIconButton(const SIconButton& button);

// The GUI texture table: one process-wide sorted table from texture asset symbol to its loaded instance.
// The class of the table's instances: make gives a new unloaded instance, view the GPU view (the handle the GUI
// draws with) of a loaded one, null when it has none. The default loads the graphics texture resource, which has
// no GPU view yet.
struct SGuiTextureClass
{
    std::unique_ptr<CResourceInstance> (*make)() = nullptr;
    void* (*view)(CResourceInstance* instance) = nullptr;
};
// Installs the class of instances loaded from now on (make null: the default class).
void SetGuiTextureClass(const SGuiTextureClass& textureClass);
// Loads the texture of asset (resolved through the asset table, which selects its archive) into the table: 0
// when it is there already or loaded now; the load's error code otherwise, the table unchanged (a later call
// tries again).
ErrCode LoadGuiTexture(CSymbol64 asset);
// The GPU view of a loaded texture; null when not in the table or without a view (the GUI then draws with its font
// texture).
void* GetGuiTextureHandle(CSymbol64 asset);
// The number of textures in the table.
u64 GetGuiTextureCount();
// A number that changes whenever a texture is loaded into the table or the table is freed or given a new class (a
// loaded texture's view does not change while it is in the table): a handle read since the number last changed is
// still the table's.
u64 GetGuiTextureGeneration();
// Unloads and deletes every texture of the table (a failure is released unreported) and frees the table, at the
// game's shutdown.
void FreeGuiTextures();
} // namespace NZyrEngine
