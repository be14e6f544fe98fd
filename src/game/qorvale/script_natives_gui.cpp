// The gui namespace's scope, panel and state natives and their end natives: thin adapters from script arguments to
// the debug GUI layer. Vectors are arrays of two reals read over a pre-zeroed pair; colours are packed 0xAABBGGRR.
#include "containers/error.h"
#include "containers/symbol64.h"
#include "engine/input_action_map.h"
#include "game/qorvale/script_gui_args.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/ui_sheet.h"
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
// A native without arguments or result that calls operation.
template <void (*Operation)()> SQInteger CallNative(HSQUIRRELVM)
{
    // The operation is a template argument, so each instance is a plain function that needs no
    // data from the script. It also runs when vm has no script, as nothing is read or returned.
    Operation();
    return 0;
}

// A closing native without arguments: operation, then a new scope mismatch goes to the host's hook.
template <void (*Operation)()> SQInteger CloseNative(HSQUIRRELVM)
{
    // The operation goes first because the mismatch to be reported may be the one this very call
    // causes.
    Operation();
    ReportNewScopeMismatch();
    return 0;
}

// A native without arguments whose result is operation's bool.
template <bool (*Operation)()> SQInteger QueryNative(HSQUIRRELVM vm)
{
    // The lambda needs no capture, since the operation is part of the template. Going through
    // WithGuiScript is required here, unlike in CallNative, because the answer is returned through
    // the script.
    return WithGuiScript(vm, [](CSquirrelScript* script) { return script->ReturnBool(Operation()); });
}

// Writes the values of four actions of the GUI input action map of "$2" into array argument 1 (zeros without one).
SQInteger WriteAnalog(HSQUIRRELVM vm, const u32 (&actions)[4])
{
    return WithGuiScript(vm, [&actions](CSquirrelScript* script) {
        CInputActionMap* map = GuiInputMap(script, "$2");
        // All four values are filled in either way, so the script's array never keeps readings
        // from an earlier call when there is no map.
        f32 values[4];
        for (int i = 0; i < 4; ++i)
            values[i] = map != nullptr ? map->GetValue(CSymbol64(actions[i])) : 0.0f;
        WriteArgVec4(script, 1, values);
        return SQInteger(0);
    });
}
} // namespace

SQInteger GuiBeginNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::Begin(script->GetArgString(1, ""), nullptr, ArgInt32(script, 2, 0)));
    });
}

SQInteger GuiBeginChildNative(HSQUIRRELVM vm)
{
    // The stamp has to be a named local, declared before the scope is opened: it then lives until
    // the native returns. An unnamed temporary would be destroyed at the end of its own statement,
    // before the GUI call. The other begin natives below follow the same pattern.
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::BeginChild(script->GetArgString(1, ""), ArgVec2(script, 2),
                                                      script->GetArgBool(3, false), ArgInt32(script, 4, 0)));
    });
}

SQInteger GuiBeginChildFrameNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginChildFrame(script->GetArgString(1, ""), ArgVec2(script, 2), ArgInt32(script, 3, 0)));
    });
}

SQInteger GuiBeginGroupNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    // The stamp above already needs vm; CallNative itself takes the handle only to have the
    // signature of a native.
    return CallNative<&NZyrGui::BeginGroup>(vm);
}

SQInteger GuiBeginMainMenuBarNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return QueryNative<&NZyrGui::BeginMainMenuBar>(vm);
}

SQInteger GuiBeginMenuBarNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return QueryNative<&NZyrGui::BeginMenuBar>(vm);
}

SQInteger GuiBeginMenuNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // A menu is enabled unless the script passes false, so the second argument may be left
        // out.
        return script->ReturnBool(NZyrGui::BeginMenu(script->GetArgString(1, ""), script->GetArgBool(2, true)));
    });
}

SQInteger GuiBeginPopupNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::BeginPopup(script->GetArgString(1, "")));
    });
}

SQInteger GuiBeginPopupContextItemNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginPopupContextItem(script->GetArgString(1, ""), ArgInt32(script, 2, 1)));
    });
}

SQInteger GuiBeginPopupContextVoidNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // An empty or missing name is turned into a null pointer, so the GUI layer sees that no
        // name was given. GuiBeginPopupContextItemNative passes an empty name on as it is.
        const char* name = script->GetArgString(1, "");
        return script->ReturnBool(
            NZyrGui::BeginPopupContextVoid(name[0] != '\0' ? name : nullptr, ArgInt32(script, 2, 1)));
    });
}

// The first argument is a flag here, true by default, and not a name as in the other popup
// natives; the name is fixed to null.
SQInteger GuiBeginPopupContextWindowNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginPopupContextWindow(script->GetArgBool(1, true), nullptr, ArgInt32(script, 2, 1)));
    });
}

SQInteger GuiBeginPopupModalNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::BeginPopupModal(script->GetArgString(1, ""), nullptr, ArgInt32(script, 2, 0)));
    });
}

SQInteger GuiBeginTooltipNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return CallNative<&NZyrGui::BeginTooltip>(vm);
}

SQInteger GuiBeginCanvasNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // The background defaults to 0, which in the packed form has zero alpha and is fully
        // transparent. The panel natives below default to opaque black instead.
        NZyrGui::BeginCanvas(script->GetArgString(1, ""), ArgVec2(script, 2), ArgVec2(script, 3),
                             script->GetArgBool(4, false), ArgColour(script, 5, 0));
        return SQInteger(0);
    });
}

// Opens a panel from a name, two vectors, flags and a background colour. The four switches at the
// end of the call are fixed to false, and the panel's own result is dropped, so the script learns
// nothing from the native's return.
SQInteger GuiBeginPanelNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // The panel takes its background as four reals, so the packed colour of argument 5 is
        // split up first.
        f32 background[4];
        ColourToReals(ArgColour(script, 5, kGuiOpaqueBlack), background);
        (void)NZyrGui::BeginPanel(script->GetArgString(1, ""), ArgVec2(script, 2), ArgVec2(script, 3), background,
                                  static_cast<u64>(script->GetArgInteger(4, 0)), false, false, false, false);
        return SQInteger(0);
    });
}

// Takes one vector more than GuiBeginPanelNative, which moves the flags to argument 5 and the
// colour to argument 6.
SQInteger GuiBeginRelativePanelNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        f32 background[4];
        ColourToReals(ArgColour(script, 6, kGuiOpaqueBlack), background);
        (void)NZyrGui::BeginRelativePanel(script->GetArgString(1, ""), ArgVec2(script, 2), ArgVec2(script, 3),
                                          ArgVec2(script, 4), background,
                                          static_cast<u64>(script->GetArgInteger(5, 0)), false, false);
        return SQInteger(0);
    });
}

// Has no name, so the vectors start at argument 1. The flag is read by the path "$3" and the
// others by position, but both count the script's arguments in the same way.
SQInteger GuiBeginSubCanvasNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        NZyrGui::BeginSubCanvas(ArgVec2(script, 1), ArgVec2(script, 2), script->GetBool("$3", false, false),
                                ArgColour(script, 4, 0));
        return SQInteger(0);
    });
}

SQInteger GuiBeginHideGuiNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return CallNative<&NZyrGui::BeginHideGui>(vm);
}

SQInteger GuiBeginVisibleGuiNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return CallNative<&NZyrGui::BeginVisibleGui>(vm);
}

SQInteger GuiBeginCursorBalancedOverrideNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
    return CallNative<&NZyrGui::BeginCursorBalancedOverride>(vm);
}

SQInteger GuiBeginWaitingForKeyboardNative(HSQUIRRELVM vm)
{
    const CGuiScopeStamp stamp(vm);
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

// Changes GUI state for what the script draws next and gives no result.
SQInteger GuiAlignFirstTextHeightToWidgetsNative(HSQUIRRELVM vm)
{
    return CallNative<&NZyrGui::AlignFirstTextHeightToWidgets>(vm);
}

// Loads the texture of a symbol into the GUI's table. GuiArcImageNative then finds it there by the
// same symbol, so a script adds an image before drawing it.
SQInteger GuiAddImageNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // A failed load is reported and leaves the texture out of the table; a later call tries again.
        (void)ReportNativeError(LoadGuiTexture(script->GetArgSymbol(1)));
        return SQInteger(0);
    });
}

SQInteger GuiArcImageNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // The image arrives as a script integer, the form in which other natives return symbols,
        // and is turned back into the unsigned value of the symbol. Arguments 2 to 6 are vectors,
        // 7 to 9 reals, and 10 and 11 colours that default to opaque white and to fully
        // transparent.
        void* texture = GetGuiTextureHandle(CSymbol64(static_cast<u64>(script->GetArgInteger(1, 0))));
        (void)NZyrGui::ArcImage(texture, ArgVec2(script, 2), ArgVec2(script, 3), ArgVec2(script, 4),
                                ArgVec2(script, 5), ArgVec2(script, 6), script->GetArgFloat(7, 0.0f),
                                script->GetArgFloat(8, 0.0f), script->GetArgFloat(9, 0.0f),
                                ArgColour(script, 10, kGuiOpaqueWhite), ArgColour(script, 11, 0));
        return SQInteger(0);
    });
}

SQInteger GuiAnalogNative(HSQUIRRELVM vm)
{
    // The order of this list is the order of the script's array: element 0 gets action 4, element
    // 1 action 6, element 2 action 5 and element 3 action 7. Sorting the numbers would swap the
    // two middle elements for every script that reads them.
    static const u32 kLeftStick[4] = {4, 6, 5, 7};
    return WriteAnalog(vm, kLeftStick);
}

SQInteger GuiRightAnalogNative(HSQUIRRELVM vm)
{
    // Each number is the left stick's plus 8, in the same order, so scripts can read both arrays
    // alike.
    static const u32 kRightStick[4] = {12, 14, 13, 15};
    return WriteAnalog(vm, kRightStick);
}

// The end natives from here on all go through CloseNative, so an end without its begin is reported
// at the call that made it. They take no arguments, and the script itself must pair them with the
// begins.
SQInteger GuiEndNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::End>(vm);
}

SQInteger GuiEndChildNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndChild>(vm);
}

SQInteger GuiEndChildFrameNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndChildFrame>(vm);
}

SQInteger GuiEndGroupNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndGroup>(vm);
}

SQInteger GuiEndMainMenuBarNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndMainMenuBar>(vm);
}

SQInteger GuiEndMenuBarNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndMenuBar>(vm);
}

SQInteger GuiEndMenuNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndMenu>(vm);
}

// Serves the plain, context and modal popups alike, since they share one end call.
SQInteger GuiEndPopupNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndPopup>(vm);
}

SQInteger GuiEndTooltipNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndTooltip>(vm);
}

SQInteger GuiEndCanvasNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndCanvas>(vm);
}

SQInteger GuiEndPanelNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndPanel>(vm);
}

SQInteger GuiEndSubCanvasNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndSubCanvas>(vm);
}

// Ends a hide scope. This differs from GuiShowGuiNative, which acts on the hidden flag and not on
// the scopes.
SQInteger GuiEndHideGuiNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndHideGui>(vm);
}

SQInteger GuiEndVisibleGuiNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndVisibleGui>(vm);
}

SQInteger GuiEndCursorBalancedOverrideNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndCursorBalancedOverride>(vm);
}

SQInteger GuiEndWaitingForKeyboardNative(HSQUIRRELVM vm)
{
    return CloseNative<&NZyrGui::EndWaitingForKeyboard>(vm);
}
// Works without a scope, so nothing has to be closed afterwards; it also needs no script, as it
// neither reads nor returns a value.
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

// Answers from IsHidden, whereas the native below also takes the open hide and visible scopes into
// account.
SQInteger GuiHiddenNative(HSQUIRRELVM vm)
{
    return QueryNative<&NZyrGui::IsHidden>(vm);
}

SQInteger GuiGuiHiddenNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // GUI calls do not draw: no forced-visible scope, and the hidden flag or a hide scope.
        const bool hidden = NZyrGui::IsGuiHidden();
        return script->ReturnBool(hidden);
    });
}

// Turns automatic hiding on or off and then shows the GUI in both cases. A GUI that was hidden
// when the script makes the change is therefore visible again, even if the argument is false or
// missing.
SQInteger GuiSetAutoHideNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        NZyrGui::SetAutoHide(script->GetArgBool(1, false));
        NZyrGui::ShowGui();
        return SQInteger(0);
    });
}

SQInteger GuiSetAutoDemonEnabledNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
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
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // 0xFFFF while no key is captured.
        return script->ReturnInteger(static_cast<i64>(NZyrGui::GetWaitingForKeyboardStatus()));
    });
}

SQInteger GuiCursorBalancedOverrideNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // Returned as an integer and not as a bool, so the script can tell more than two values
        // apart.
        return script->ReturnInteger(static_cast<i64>(NZyrGui::GetCursorBalancedOverride()));
    });
}
// The size is written into the array that the script passes as argument 1, and the native itself
// returns nothing. The viewport native below works the same way.
SQInteger GuiClientSizeNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        WriteArgVec2(script, 1, NZyrGui::GetClientSize());
        return SQInteger(0);
    });
}

SQInteger GuiViewportSizeNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        WriteArgVec2(script, 1, NZyrGui::GetViewportSize());
        return SQInteger(0);
    });
}

SQInteger GuiClientPointNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // Argument 1 is both input and output. The point is read before the write starts, so
        // converting in place is sound, but the script loses its original point unless it keeps a
        // copy.
        WriteArgVec2(script, 1, NZyrGui::GetClientPoint(ArgVec2(script, 1)));
        return SQInteger(0);
    });
}
} // namespace NZyrEngine
