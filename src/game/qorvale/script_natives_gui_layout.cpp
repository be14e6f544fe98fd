// The gui natives of text, layout and coordinates (texts, lines, columns, text sizes, cursor placement, the
// full-screen panel, split-screen bounds) and the mouse and keyboard queries that take arguments. A script's text
// is always drawn as it stands, never read as a format.
#include "game/qorvale/script_gui_args.h"
#include "gui/gui_input.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/split_screen_layout.h"

#include <cmath>

namespace NZyrEngine
{
namespace NGuiLayout
{
using NZyrGui::SVec2;

// The split-screen layouts the bounds are taken from: full, a wide viewport over a narrow one, four quarters,
// two halves over one.
constexpr u32 kLayoutFull = 0;
// These numbers go straight to GetSplitScreenViewportRect, so they must agree with its own layout
// numbering.
constexpr u32 kLayoutStacked = 7;
constexpr u32 kLayoutQuadrants = 8;
constexpr u32 kLayoutThreeWay = 9;

// Serves the natives that return nothing to the script or answer by writing into an argument; the
// 0 tells Squirrel that no value was pushed. Natives with a return value call WithGuiScript
// directly.
template <class TBody> SQInteger Run(HSQUIRRELVM vm, TBody body)
{
    return WithGuiScript(vm, [&body](CSquirrelScript* script) {
        body(script);
        return SQInteger(0);
    });
}

SQInteger TextNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        // An omitted colour falls back to opaque white, so a script can pass the text alone and
        // still see it.
        NZyrGui::TextColored(ArgColour(s, 2, kGuiOpaqueWhite), s->GetArgString(1, ""));
    });
}

SQInteger LabelTextNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) { NZyrGui::LabelText(s->GetArgString(1, ""), s->GetArgString(2, "")); });
}

SQInteger SameLineNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) { NZyrGui::SameLine(s->GetArgFloat(1, 0.0f), s->GetArgFloat(2, -1.0f)); });
}

SQInteger ColumnsNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        const char* id = s->GetArgString(2, "");
        // An empty or omitted id is passed on as null, so Columns never gets an empty string as a
        // name.
        NZyrGui::Columns(ArgInt32(s, 1, 1), id[0] != '\0' ? id : nullptr, s->GetArgBool(3, true));
    });
}

SQInteger ColumnOffsetNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        // An omitted index is passed as -1, which keeps it apart from a request for column 0. The
        // width query does the same, while setcolumnoffset falls back to 0.
        return s->ReturnFloat(NZyrGui::GetColumnOffset(ArgInt32(s, 1, -1)));
    });
}

SQInteger ColumnWidthNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        return s->ReturnFloat(NZyrGui::GetColumnWidth(ArgInt32(s, 1, -1)));
    });
}

SQInteger SetColumnOffsetNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::SetColumnOffset(ArgInt32(s, 1, 0), s->GetArgFloat(2, 0.0f));
    });
}

SQInteger SetScrollFromPosYNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::SetScrollFromPosY(s->GetArgFloat(1, 0.0f), s->GetArgFloat(2, 0.0f));
    });
}

SQInteger CalcTextSizeNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        // The size is written into the script's $1, so the inputs start at $2: text, flag, then a
        // real that is -1 when omitted.
        WriteArgVec2(s, 1, NZyrGui::CalcTextSize(s->GetArgString(2, ""), nullptr, s->GetArgBool(3, false),
                                                 s->GetArgFloat(4, -1.0f)));
    });
}

SQInteger CalcTextSizeWithFontNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        // The font arrives as a script integer and is reinterpreted as an unsigned 64-bit key, so
        // a key whose top bit is set may come in as a negative number.
        WriteArgVec2(s, 1, NZyrGui::CalcTextSizeWithFont(static_cast<u64>(s->GetArgInteger(2, 0)),
                                                         s->GetArgString(3, ""), s->GetArgBool(4, false)));
    });
}

SQInteger CalcItemRectClosestPointNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        WriteArgVec2(s, 1, NZyrGui::CalcItemRectClosestPoint(ArgVec2(s, 2), s->GetArgBool(3, false),
                                                             s->GetArgFloat(4, -1.0f)));
    });
}

SQInteger SetCursorToHCenteredTextNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::SetCursorToHCenteredText(s->GetArgString(1, ""), s->GetArgFloat(2, 0.0f), s->GetArgFloat(3, 0.0f));
    });
}

SQInteger SetCursorToRightJustifiedTextNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::SetCursorToRightJustifiedText(s->GetArgString(1, ""), s->GetArgFloat(2, 0.0f),
                                               s->GetArgFloat(3, 0.0f));
    });
}

SQInteger LocalToScreenNative(HSQUIRRELVM vm)
{
    // Reads the point from $1 and writes the result into $2, the reverse of the calc natives
    // above. ScreenToLocalNative uses this order too.
    return Run(vm, [](CSquirrelScript* s) { WriteArgVec2(s, 2, NZyrGui::LocalToScreen(ArgVec2(s, 1))); });
}

SQInteger ScreenToLocalNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) { WriteArgVec2(s, 2, NZyrGui::ScreenToLocal(ArgVec2(s, 1))); });
}

SQInteger FullScreenPanelNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::FullScreenPanel(s->GetArgString(1, ""), ArgColour(s, 2, 0), s->GetArgBool(3, false));
    });
}

SQInteger SplitScreenBoundsNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        const i64 players = s->GetInteger("$3", 0, false);
        const i64 player = s->GetInteger("$4", 0, false);
        // Any count other than 1, 2 or 3, including 0, a negative number or an omitted argument,
        // takes the four quarters.
        const u32 layout = players == 1   ? kLayoutFull
                           : players == 2 ? kLayoutStacked
                           : players == 3 ? kLayoutThreeWay
                                          : kLayoutQuadrants;
        const SVec2 client = NZyrGui::GetClientSize();
        // Converting an infinity or a NaN to an integer is undefined, so a size that is not finite
        // counts as 0. Fractions are cut off: 1920.7 gives 1920.
        const i32 width = std::isfinite(client.x) ? static_cast<i32>(client.x) : 0;
        const i32 height = std::isfinite(client.y) ? static_cast<i32>(client.y) : 0;
        // Every index names a viewport of the layout: past the last one of the stacked and three-way layouts the
        // last, in the quadrants the column of its parity in the upper row below 2, else the lower row.
        u32 index = 0;
        // The full layout keeps index 0. In the quadrants player 3 gives 1 + 2 = 3 and player 4
        // gives 0 + 2 = 2. Player -1 gives 1: its remainder is -1, which is why the parity test
        // compares with 0 and not with 1.
        if (layout == kLayoutStacked)
            index = player == 0 ? 0u : 1u;
        else if (layout == kLayoutThreeWay)
            index = player == 0 || player == 1 ? static_cast<u32>(player) : 2u;
        else if (layout == kLayoutQuadrants)
            index = (player % 2 != 0 ? 1u : 0u) + (player < 2 ? 0u : 2u);
        const SSplitScreenRect rect = GetSplitScreenViewportRect(index, width, height, layout);
        // The layout measures y from the bottom; the result from the top.
        const i32 top = height - rect.height - rect.y;
        // With a height of 1080, a rect 540 high at y 0 is the lower half and gets top 540; one at
        // y 540 gets top 0. The corner goes to $1, the size to $2.
        WriteArgVec2(s, 1, {static_cast<f32>(rect.x), static_cast<f32>(top)});
        WriteArgVec2(s, 2, {static_cast<f32>(rect.width), static_cast<f32>(rect.height)});
    });
}

// Op is a template argument, so each query becomes a plain function whose address fits the table,
// and the lambda can call it without a capture.
template <bool (*Op)(i32)> SQInteger MouseButton(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) { return s->ReturnBool(Op(ArgInt32(s, 1, 0))); });
}

SQInteger IsMouseClickedNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        return s->ReturnBool(NZyrGui::IsMouseClicked(ArgInt32(s, 1, 0), s->GetArgBool(2, false)));
    });
}

SQInteger IsMouseDraggingNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        return s->ReturnBool(NZyrGui::IsMouseDragging(ArgInt32(s, 1, 0), s->GetArgFloat(2, -1.0f)));
    });
}

SQInteger IsMouseHoveringRectNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        // The flag falls back to true here, unlike the one in IsMouseClickedNative, so a script
        // that wants it off must pass false.
        return s->ReturnBool(NZyrGui::IsMouseHoveringRect(ArgVec2(s, 1), ArgVec2(s, 2), s->GetArgBool(3, true)));
    });
}

SQInteger IsPosHoveringAnyWindowNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        return s->ReturnBool(NZyrGui::IsPosHoveringAnyWindow(ArgVec2(s, 1)));
    });
}

SQInteger IsRectVisibleNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) { return s->ReturnBool(NZyrGui::IsRectVisible(ArgVec2(s, 1))); });
}

// A key number outside the key set is never down.
template <bool (*Op)(u32)> SQInteger Key(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        const i64 key = s->GetArgInteger(1, 0);
        // The key stays 64 bits wide until the range test has passed; narrowed first, 4294967301
        // would turn into 5. The && stops before Op for a number out of range, so Op sees only 0
        // to kKeyCount - 1.
        return s->ReturnBool(key >= 0 && key < NZyrGui::kKeyCount && Op(static_cast<u32>(key)));
    });
}

SQInteger MouseDragDeltaNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        // Like the calc natives, this writes its result into $1, so the button is $2 and the real
        // after it $3.
        WriteArgVec2(s, 1, NZyrGui::GetMouseDragDelta(ArgInt32(s, 2, 0), s->GetArgFloat(3, -1.0f)));
    });
}

// The name on the left selects the behaviour where natives share a template: three mouse button
// queries differ only in their Op, as do the two key queries. The trailing underscore of
// calctextsize_ marks the variant that takes a font.
const SGuiNativeBody kBodies[] = {
    {"text", &TextNative},
    {"labeltext", &LabelTextNative},
    {"sameline", &SameLineNative},
    {"columns", &ColumnsNative},
    {"columnoffset", &ColumnOffsetNative},
    {"columnwidth", &ColumnWidthNative},
    {"setcolumnoffset", &SetColumnOffsetNative},
    {"setscrollfromposy", &SetScrollFromPosYNative},
    {"calctextsize", &CalcTextSizeNative},
    {"calctextsize_", &CalcTextSizeWithFontNative},
    {"calcitemrectclosestpoint", &CalcItemRectClosestPointNative},
    {"setcursortohcenteredtext", &SetCursorToHCenteredTextNative},
    {"setcursortorightjustifiedtext", &SetCursorToRightJustifiedTextNative},
    {"localtoscreen", &LocalToScreenNative},
    {"screentolocal", &ScreenToLocalNative},
    {"fullscreenpanel", &FullScreenPanelNative},
    {"splitscreenbounds", &SplitScreenBoundsNative},
    {"ismouseclicked", &IsMouseClickedNative},
    {"ismousedoubleclicked", &MouseButton<&NZyrGui::IsMouseDoubleClicked>},
    {"ismousedown", &MouseButton<&NZyrGui::IsMouseDown>},
    {"ismousereleased", &MouseButton<&NZyrGui::IsMouseReleased>},
    {"ismousedragging", &IsMouseDraggingNative},
    {"ismousehoveringrect", &IsMouseHoveringRectNative},
    {"isposhoveringanywindow", &IsPosHoveringAnyWindowNative},
    {"isrectvisible", &IsRectVisibleNative},
    {"iskeypressed", &Key<&NZyrGui::IsKeyPressed>},
    {"keydigital", &Key<&NZyrGui::IsKeyDown>},
    {"mousedragdelta", &MouseDragDeltaNative},
};
} // namespace NGuiLayout

std::span<const SGuiNativeBody> GuiLayoutBodies()
{
    // Returns a view of the static table, not a copy, so an entry added there needs no change
    // here.
    return NGuiLayout::kBodies;
}
} // namespace NZyrEngine
