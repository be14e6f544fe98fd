// The viewer's panels drawn with the debug GUI over the rendered scene.
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_viewer_transport.h"

#include "containers/symbol64.h"
#include "gui/gui.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"

#include <imgui.h>

namespace NZyrEngine
{
namespace
{
// The whole screen's GUI viewport.
constexpr u64 kScreenViewport = 4;
// The button colour by the callers' style numbering.
constexpr i64 kStyleColourButton = 22;
// Panel sizes (px) and colours (bytes R, G, B, A from the lowest up).
constexpr NZyrGui::SVec2 kPanelSize = {1280.0f, 116.0f};
constexpr f32 kPanelBackground[4] = {0.0f, 0.0f, 0.0f, 64.0f / 255.0f};
constexpr u32 kExitButtonColour = IM_COL32(0xFF, 0x20, 0x20, 0xFF);
constexpr u32 kErrorTextColour = IM_COL32(0xFF, 0x50, 0x50, 0xFF);
// The error message's distance from EXIT (px).
constexpr f32 kErrorTextSpacing = 146.0f;
} // namespace

void CQorViewer::DrawErrorPanel()
{
    if (!NZyrGui::IsFrameOpen())
        return;
    NZyrGui::PushViewport(kScreenViewport);
    if (NZyrGui::BeginRelativePanel("error_panel", {0.5f, 1.0f}, {0.0f, -20.0f}, kPanelSize, kPanelBackground,
                                    CSymbol64::Const("sansbold24").Value(), false, false))
    {
        const i32 state = loadState;
        NZyrGui::Spacing(5);
        NZyrGui::PushStyleColorU32(kStyleColourButton, kExitButtonColour);
        if (NZyrGui::Button(" EXIT ", {0.0f, 0.0f}))
            loadState = kReplayExit;
        NZyrGui::PopStyleColor();
        NZyrGui::SameLine(0.0f, kErrorTextSpacing);
        NZyrGui::TextColored(kErrorTextColour, GetViewerErrorText(state));
    }
    NZyrGui::EndPanel();
    NZyrGui::PopViewport();
}
} // namespace NZyrEngine
