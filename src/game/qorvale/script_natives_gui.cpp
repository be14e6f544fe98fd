// The gui namespace's scope, panel and state natives and their end natives: thin adapters from script arguments to
// the debug GUI layer. Vectors are arrays of two reals read over a pre-zeroed pair; colours are packed 0xAABBGGRR.
#include "containers/error.h"
#include "containers/symbol64.h"
#include "game/qorvale/script_native_bodies.h"
#include "gui/gui.h"
#include "gui/gui_input.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "script/squirrel_script.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr u32 kOpaqueBlack = 0xFF000000u;
constexpr u32 kOpaqueWhite = 0xFFFFFFFFu;

NZyrGui::SVec2 ArgVec2(CSquirrelScript* script, i64 n)
{
    f32 values[2] = {0.0f, 0.0f};
    script->GetArgFloatArray(n, 2, values);
    return {values[0], values[1]};
}

// Writes a 2-vector into elements 0 and 1 of array argument n.
void WriteArgVec2(CSquirrelScript* script, i64 n, NZyrGui::SVec2 value)
{
    char path[32];
    std::snprintf(path, sizeof(path), "$%lld[0]", static_cast<long long>(n));
    (void)script->SetFloat(path, value.x);
    std::snprintf(path, sizeof(path), "$%lld[1]", static_cast<long long>(n));
    (void)script->SetFloat(path, value.y);
}

u32 ArgColour(CSquirrelScript* script, i64 n, u32 def)
{
    return static_cast<u32>(script->GetArgInteger(n, def));
}

void ColourToReals(u32 colour, f32 (&out)[4])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<f32>((colour >> (8 * i)) & 0xFF) / 255.0f;
}

i32 ArgInt32(CSquirrelScript* script, i64 n, i64 def)
{
    return static_cast<i32>(script->GetArgInteger(n, def));
}

template <class TBody> SQInteger WithScript(HSQUIRRELVM vm, TBody body)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? body(script) : 0;
}

// A native without arguments or result that calls operation.
template <void (*Operation)()> SQInteger CallNative(HSQUIRRELVM)
{
    Operation();
    return 0;
}

// A native without arguments whose result is operation's bool.
template <bool (*Operation)()> SQInteger QueryNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) { return script->ReturnBool(Operation()); });
}

// Writes the values of four actions of the GUI input action map of "$2" into array argument 1.
SQInteger WriteAnalog(HSQUIRRELVM vm, const u32 (&actions)[4])
{
    return WithScript(vm, [&actions](CSquirrelScript* script) {
        // Without a front end the GUI's active map is used whatever the index says.
        (void)script->GetInteger("$2", -1, false);
        const i64 index = static_cast<i64>(NZyrGui::GetActiveInputIndex());
        f32 values[4];
        for (int i = 0; i < 4; ++i)
            values[i] = NZyrGui::GetInputActionValue(index, actions[i]);
        script->SetArgReal4(1, values[0], values[1], values[2], values[3]);
        return SQInteger(0);
    });
}
} // namespace

SQInteger GuiBeginNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::Begin(script->GetArgString(1, ""), nullptr, ArgInt32(script, 2, 0)));
    });
}

SQInteger GuiBeginChildNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::BeginChild(script->GetArgString(1, ""), ArgVec2(script, 2),
                                                      script->GetArgBool(3, false), ArgInt32(script, 4, 0)));
    });
}

SQInteger GuiBeginChildFrameNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginChildFrame(script->GetArgString(1, ""), ArgVec2(script, 2), ArgInt32(script, 3, 0)));
    });
}

SQInteger GuiBeginGroupNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::BeginGroup>(vm);
}

SQInteger GuiBeginMainMenuBarNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::BeginMainMenuBar>(vm);
}

SQInteger GuiBeginMenuBarNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::BeginMenuBar>(vm);
}

SQInteger GuiBeginMenuNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::BeginMenu(script->GetArgString(1, ""), script->GetArgBool(2, true)));
    });
}

SQInteger GuiBeginPopupNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::BeginPopup(script->GetArgString(1, "")));
    });
}

SQInteger GuiBeginPopupContextItemNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginPopupContextItem(script->GetArgString(1, ""), ArgInt32(script, 2, 1)));
    });
}

SQInteger GuiBeginPopupContextVoidNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        const char* name = script->GetArgString(1, "");
        return script->ReturnBool(
            NZyrGui::BeginPopupContextVoid(name[0] != '\0' ? name : nullptr, ArgInt32(script, 2, 1)));
    });
}

SQInteger GuiBeginPopupContextWindowNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginPopupContextWindow(script->GetArgBool(1, true), nullptr, ArgInt32(script, 2, 1)));
    });
}

SQInteger GuiBeginPopupModalNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginPopupModal(script->GetArgString(1, ""), nullptr, ArgInt32(script, 2, 0)));
    });
}

SQInteger GuiBeginTooltipNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::BeginTooltip>(vm);
}

SQInteger GuiBeginCanvasNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        NZyrGui::BeginCanvas(script->GetArgString(1, ""), ArgVec2(script, 2), ArgVec2(script, 3),
                             script->GetArgBool(4, false), ArgColour(script, 5, 0));
        return SQInteger(0);
    });
}

SQInteger GuiBeginPanelNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        f32 background[4];
        ColourToReals(ArgColour(script, 5, kOpaqueBlack), background);
        (void)NZyrGui::BeginPanel(script->GetArgString(1, ""), ArgVec2(script, 2), ArgVec2(script, 3), background,
                                  static_cast<u64>(script->GetArgInteger(4, 0)), false, false, false, false);
        return SQInteger(0);
    });
}

SQInteger GuiBeginRelativePanelNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        f32 background[4];
        ColourToReals(ArgColour(script, 6, kOpaqueBlack), background);
        (void)NZyrGui::BeginRelativePanel(script->GetArgString(1, ""), ArgVec2(script, 2), ArgVec2(script, 3),
                                          ArgVec2(script, 4), background,
                                          static_cast<u64>(script->GetArgInteger(5, 0)), false, false);
        return SQInteger(0);
    });
}

SQInteger GuiBeginSubCanvasNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        NZyrGui::BeginSubCanvas(ArgVec2(script, 1), ArgVec2(script, 2), script->GetBool("$3", false, false),
                                ArgColour(script, 4, 0));
        return SQInteger(0);
    });
}

SQInteger GuiBeginHideGuiNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::BeginHideGui>(vm);
}

SQInteger GuiBeginVisibleGuiNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::BeginVisibleGui>(vm);
}

SQInteger GuiBeginCursorBalancedOverrideNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::BeginCursorBalancedOverride>(vm);
}

SQInteger GuiBeginWaitingForKeyboardNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::BeginWaitingForKeyboard>(vm);
}

SQInteger GuiAutoHideNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::GetAutoHide>(vm);
}

SQInteger GuiAutoDemonEnabledNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::GetAutoDemonEnabled>(vm);
}

SQInteger GuiAltKeyDigitalNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::IsAltDown>(vm);
}

SQInteger GuiAlignFirstTextHeightToWidgetsNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::AlignFirstTextHeightToWidgets>(vm);
}

SQInteger GuiAddImageNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        // GUI textures are made by the graphics device, which this program does not have yet: every load fails.
        const CSymbol64 texture = script->GetArgSymbol(1);
        (void)ReportNativeError(ZYR_RAISE("GUI Texture Error", "GUI texture %016llX cannot load without a graphics device",
                                          static_cast<unsigned long long>(texture.Value())));
        return SQInteger(0);
    });
}

SQInteger GuiArcImageNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        // No GUI texture is ever loaded here (see addimage), so the lookup finds none and the arc draws untextured.
        (void)script->GetArgInteger(1, 0);
        (void)NZyrGui::ArcImage(nullptr, ArgVec2(script, 2), ArgVec2(script, 3), ArgVec2(script, 4),
                                ArgVec2(script, 5), ArgVec2(script, 6), script->GetArgFloat(7, 0.0f),
                                script->GetArgFloat(8, 0.0f), script->GetArgFloat(9, 0.0f),
                                ArgColour(script, 10, kOpaqueWhite), ArgColour(script, 11, 0));
        return SQInteger(0);
    });
}

SQInteger GuiAnalogNative(HSQUIRRELVM vm)
{
    static const u32 kLeftStick[4] = {4, 6, 5, 7};
    return WriteAnalog(vm, kLeftStick);
}

SQInteger GuiRightAnalogNative(HSQUIRRELVM vm)
{
    static const u32 kRightStick[4] = {12, 14, 13, 15};
    return WriteAnalog(vm, kRightStick);
}

SQInteger GuiEndNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::End>(vm);
}

SQInteger GuiEndChildNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndChild>(vm);
}

SQInteger GuiEndChildFrameNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndChildFrame>(vm);
}

SQInteger GuiEndGroupNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndGroup>(vm);
}

SQInteger GuiEndMainMenuBarNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndMainMenuBar>(vm);
}

SQInteger GuiEndMenuBarNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndMenuBar>(vm);
}

SQInteger GuiEndMenuNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndMenu>(vm);
}

SQInteger GuiEndPopupNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndPopup>(vm);
}

SQInteger GuiEndTooltipNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndTooltip>(vm);
}

SQInteger GuiEndCanvasNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndCanvas>(vm);
}

SQInteger GuiEndPanelNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndPanel>(vm);
}

SQInteger GuiEndSubCanvasNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndSubCanvas>(vm);
}

SQInteger GuiEndHideGuiNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndHideGui>(vm);
}

SQInteger GuiEndVisibleGuiNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndVisibleGui>(vm);
}

SQInteger GuiEndCursorBalancedOverrideNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndCursorBalancedOverride>(vm);
}

SQInteger GuiEndWaitingForKeyboardNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::EndWaitingForKeyboard>(vm);
}
SQInteger GuiHideGuiNative(HSQUIRRELVM)
{
    NZyrGui::HideGui();
    return 0;
}

SQInteger GuiShowGuiNative(HSQUIRRELVM)
{
    NZyrGui::ShowGui();
    return 0;
}

SQInteger GuiHiddenNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::IsHidden>(vm);
}

SQInteger GuiGuiHiddenNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        // GUI calls do not draw: no forced-visible scope, and the hidden flag or a hide scope.
        const bool hidden = NZyrGui::IsGuiHidden();
        return script->ReturnBool(hidden);
    });
}

SQInteger GuiSetAutoHideNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        NZyrGui::SetAutoHide(script->GetArgBool(1, false));
        NZyrGui::ShowGui();
        return SQInteger(0);
    });
}

SQInteger GuiSetAutoDemonEnabledNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        NZyrGui::SetAutoDemonEnabled(script->GetBool("$1", false, false));
        return SQInteger(0);
    });
}

SQInteger GuiWaitingForKeyboardNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::IsWaitingForKeyboard>(vm);
}

SQInteger GuiWaitingForKeyboardStatusNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        const u32 key = NZyrGui::GetWaitingForKeyboardStatus();
        return script->ReturnInteger(key == NZyrGui::kNoKey ? -1 : static_cast<i64>(key));
    });
}

SQInteger GuiCursorBalancedOverrideNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        return script->ReturnInteger(static_cast<i64>(NZyrGui::GetCursorBalancedOverride()));
    });
}
SQInteger GuiClientSizeNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        WriteArgVec2(script, 1, NZyrGui::GetClientSize());
        return SQInteger(0);
    });
}

SQInteger GuiViewportSizeNative(HSQUIRRELVM vm)
{
    // One viewport covering the display: the viewport is the client area.
    return GuiClientSizeNative(vm);
}

SQInteger GuiClientPointNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        WriteArgVec2(script, 1, NZyrGui::GetClientPoint(ArgVec2(script, 1)));
        return SQInteger(0);
    });
}
} // namespace NZyrEngine
