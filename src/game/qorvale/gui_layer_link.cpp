/*
 * Passes the game's debug GUI calls on to the NZyrGui layer, turning layouts into client records
 * and font names into symbols. Layout calls store a record per viewport count and slot, and
 * ApplyLayout sets the current count again to lay the viewports out. A panel goes through
 * BeginPanel, DrawImage and EndPanel, which share m_panelOpen.
 */
#include "game/qorvale/gui_layer_link.h"

#include "containers/symbol64.h"
#include "game/qorvale/hud_layouts.h"
#include "gui/gui.h"
#include "gui/gui_input.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_windows.h"

namespace NZyrEngine
{
namespace
{
// Black at alpha 0.6 (bytes R, G, B, A from the lowest up).
constexpr u32 kBlockMouseColour = 0x99000000u;
// Slots 0-3 are the split-screen players' and slot 4 is the whole screen.
constexpr u64 kSlots = 5;

// The record index of the current viewport count (1 when it is out of range).
u64 CurrentCountIndex()
{
    // Counts start at 1 and record indices at 0: a count of 3 gives index 2, a count of 0 or 5
    // gives index 0.
    const u64 count = NZyrGui::GetGuiViewportCount();
    return count >= 1 && count <= 4 ? count - 1 : 0;
}
} // namespace

void CQorGuiLayerLink::SetAutoCorrect(bool on)
{
    NZyrGui::SetFitToReference(on);
}

void CQorGuiLayerLink::SetLayout(u32 viewportCount, u32 slot, const SQorHudLayout& layout)
{
    // Checked before the subtraction below, where a count of 0 would wrap round to 4294967295.
    if (viewportCount < 1 || viewportCount > 4 || slot >= kSlots)
        return;
    NZyrGui::SClientRecord record;
    record.scale = layout.scale;
    record.userScale = layout.uiScale;
    record.marginScale = layout.marginScale;
    record.marginLeft = layout.left;
    record.marginRight = layout.right;
    record.marginTop = layout.top;
    record.marginBottom = layout.bottom;
    NZyrGui::SetViewportLayout(viewportCount - 1, slot, record);
}

f32 CQorGuiLayerLink::GetMarginScale(u32 slot)
{
    return slot < kSlots ? NZyrGui::GetClientRecord(slot).marginScale : 0.0f;
}

void CQorGuiLayerLink::SetMarginScale(u32 slot, f32 scale)
{
    if (slot >= kSlots)
        return;
    // Starts from the slot's present record, so the other scales and the margins are written back
    // as read.
    NZyrGui::SClientRecord record = NZyrGui::GetClientRecord(slot);
    record.marginScale = scale;
    NZyrGui::SetViewportLayout(CurrentCountIndex(), slot, record);
}

void CQorGuiLayerLink::ApplyLayout()
{
    NZyrGui::SetViewportCount(NZyrGui::GetGuiViewportCount());
}

void CQorGuiLayerLink::SetMode(i32 mode)
{
    m_mode = mode;
    // -1 becomes the largest u64, which equals none of the viewports 0-3.
    NZyrGui::SetInputViewport(static_cast<u64>(static_cast<i64>(mode)));
}

void CQorGuiLayerLink::ResetMode()
{
    m_modeFlag = false;
    SetMode(0);
}

void CQorGuiLayerLink::Setup(void* window, bool cursorEnabled)
{
    NZyrGui::HideGui();
    m_window = window;
    NZyrGui::SetCursorEnabled(cursorEnabled);
}

bool CQorGuiLayerLink::IsVisible()
{
    return NZyrGui::Exists() && NZyrGui::IsVisible();
}

void CQorGuiLayerLink::DrawBlockMousePanel()
{
    NZyrGui::FullScreenPanel("blockmouse", kBlockMouseColour, false);
}

void CQorGuiLayerLink::PushFont(const char* name)
{
    // A null name still pushes a font, so the caller's PopFont has a push to match.
    NZyrGui::PushFont(name != nullptr ? CSymbol64::HashString(name) : NZyrGui::kDefaultFont);
}

void CQorGuiLayerLink::PopFont()
{
    NZyrGui::PopFont();
}

void CQorGuiLayerLink::EnterScripts(bool pushViewport)
{
    // The depth does not record whether viewport 4 was pushed, so the matching LeaveScripts must
    // be given the same flag.
    ++m_scriptDepth;
    if (pushViewport)
        NZyrGui::PushViewport(4);
}

void CQorGuiLayerLink::LeaveScripts(bool popViewport)
{
    // An extra leave keeps the depth at 0 instead of making it negative.
    if (m_scriptDepth > 0)
        --m_scriptDepth;
    if (popViewport)
        NZyrGui::PopViewport();
}

bool CQorGuiLayerLink::GetShowUi()
{
    return m_showUi;
}

void CQorGuiLayerLink::SetShowUi(bool show)
{
    m_showUi = show;
}

void CQorGuiLayerLink::Shutdown()
{
    NZyrGui::Shutdown();
}

void CQorGuiLayerLink::EnableScriptUi()
{
    m_scriptDrawing = true;
    m_scriptInput = true;
    // The switches above are set even without a GUI; only the cursor call needs one.
    if (NZyrGui::Exists())
        NZyrGui::SetCursorEnabled(false);
}

bool CQorGuiLayerLink::BeginPanel(const char* name, const f32 (&fractions)[2], const f32 (&size)[2],
                                  const f32 (&colour)[4], const char* font)
{
    // Kept for DrawImage and EndPanel, which do nothing after a begin outside an open frame.
    m_panelOpen = NZyrGui::Exists() && NZyrGui::IsFrameOpen();
    if (!m_panelOpen)
        return false;
    const u64 fontId = font != nullptr ? CSymbol64::HashString(font) : NZyrGui::kDefaultFont;
    // A false result here leaves m_panelOpen set, so EndPanel must still be called.
    return NZyrGui::BeginRelativePanel(name, {fractions[0], fractions[1]}, {0.0f, 0.0f}, {size[0], size[1]}, colour,
                                       fontId, false, true);
}

void CQorGuiLayerLink::EndPanel()
{
    if (m_panelOpen)
        NZyrGui::EndPanel();
    m_panelOpen = false;
}

void CQorGuiLayerLink::DrawImage(void* texture, const f32 (&centre)[2], const f32 (&size)[2], const f32 (&uv)[4])
{
    if (!m_panelOpen || texture == nullptr)
        return;
    constexpr u32 kUntinted = 0xFFFFFFFFu;
    constexpr f32 kNoCrop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The uv array splits into two corners: {0, 0, 1, 1} gives (0, 0) and (1, 1), the whole
    // texture.
    NZyrGui::CenteredImage(texture, {uv[0], uv[1]}, {uv[2], uv[3]}, {centre[0], centre[1]}, {size[0], size[1]},
                           {0.5f, 0.5f}, kUntinted, 0, kNoCrop);
}
} // namespace NZyrEngine
