// The gui natives that read or set one thing: queries without arguments, setters of one or two values, window
// setters, and the push and pop natives. Each is a template over the layer operation it forwards to.
#include "game/qorvale/script_gui_args.h"
#include "gui/gui.h"
#include "gui/gui_fonts.h"
#include "gui/gui_input.h"
#include "gui/gui_layout.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"

#include <cstdio>

namespace NZyrEngine
{
namespace NGuiState
{
using NZyrGui::SVec2;

// The operation is a template argument, so each instantiation is a plain function of its own whose
// address fits a row of kBodies. The vm is ignored and WithGuiScript is skipped, so this suits
// only operations that need no script argument and give no result.
template <void (*Op)()> SQInteger Call(HSQUIRRELVM)
{
    Op();
    // Squirrel takes a native's return value as the number of results left on the stack: with 0
    // the script's call evaluates to null.
    return 0;
}

// Op runs inside the lambda, so it is called only when WithGuiScript calls the lambda. The lambda
// needs no capture because Op is a template argument, known at compile time.
template <bool (*Op)()> SQInteger Bool(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) { return script->ReturnBool(Op()); });
}

// T comes first because the type of the second parameter depends on it, so rows must spell out the
// exact result type of the operation. Widening to i64 keeps an i32 of -1 as -1; a u64 above the
// i64 range would reach the script as a negative number.
template <class T, T (*Op)()> SQInteger Int(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) { return script->ReturnInteger(static_cast<i64>(Op())); });
}

// The counterpart of Int for f32 results, with no conversion here before ReturnFloat.
template <f32 (*Op)()> SQInteger Real(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) { return script->ReturnFloat(Op()); });
}

// The vector does not come back as the call's result: it is written into the argument the script
// passed first, and the call itself yields null.
template <SVec2 (*Op)()> SQInteger Vec2Out(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // Op is evaluated before WriteArgVec2 starts, so the argument is touched only once the
        // whole vector is known.
        WriteArgVec2(script, 1, Op());
        return SQInteger(0);
    });
}

// No fallback is given here, unlike in the scalar setters, so what a missing vector becomes is
// settled by ArgVec2.
template <void (*Op)(SVec2)> SQInteger SetVec2(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(ArgVec2(script, 1));
        return SQInteger(0);
    });
}

// The fallback is 0.0f, so an operation belongs here only if 0 is acceptable for a call without
// its argument. SetRealByPath differs in how it reads the value, so moving a row between the two
// changes which script values are accepted.
template <void (*Op)(f32)> SQInteger SetReal(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(script->GetArgFloat(1, 0.0f));
        return SQInteger(0);
    });
}

// A real read by path ("$1", a real only).
template <void (*Op)(f32)> SQInteger SetRealByPath(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(script->GetFloat("$1", 0.0f, false));
        return SQInteger(0);
    });
}

// Goes through ArgInt32 because script integers are read as i64 elsewhere in these natives while
// Op takes an i32.
template <void (*Op)(i32)> SQInteger SetInt(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(ArgInt32(script, 1, 0));
        return SQInteger(0);
    });
}

// A missing flag falls back to false, so calling one of these setters with no argument switches
// off rather than on.
template <void (*Op)(bool)> SQInteger SetBool(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(script->GetArgBool(1, false));
        return SQInteger(0);
    });
}

// A bool read by path ("$1", a bool only).
template <void (*Op)(bool)> SQInteger SetBoolByPath(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(script->GetBool("$1", false, false));
        return SQInteger(0);
    });
}

// The fallback is an empty text and not a null pointer, which SetNamedWindowFocus counts on when
// it reads the first character.
template <void (*Op)(const char*)> SQInteger SetText(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(script->GetArgString(1, ""));
        return SQInteger(0);
    });
}

// A count below 1 repeats nothing (a negative count must not become billions of repeats).
template <void (*Op)(u32)> SQInteger Repeat(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // The fallback is 1, so a call without a count acts once.
        const i64 count = script->GetArgInteger(1, 1);
        // The count is limited while it is still 64 bits wide, because narrowing first would wrap.
        // A count of 3 gives 3, 0 and -2 skip Op, and 0x100000005 gives 0xFFFFFFFF where a bare
        // cast would give 5.
        if (count >= 1)
            Op(static_cast<u32>(count > 0xFFFFFFFF ? 0xFFFFFFFF : count));
        return SQInteger(0);
    });
}

// The vector is one script argument, so the condition is argument 2. It goes to the layer as a
// plain integer without a range check here, and falls back to 0.
template <void (*Op)(SVec2, i32)> SQInteger SetVec2Cond(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(ArgVec2(script, 1), ArgInt32(script, 2, 0));
        return SQInteger(0);
    });
}

// Same argument order as SetVec2Cond, with a flag in place of the vector.
template <void (*Op)(bool, i32)> SQInteger SetBoolCond(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(script->GetArgBool(1, false), ArgInt32(script, 2, 0));
        return SQInteger(0);
    });
}

// The name takes argument 1, which moves the vector to 2 and the condition to 3 compared with
// SetVec2Cond.
template <void (*Op)(const char*, SVec2, i32)> SQInteger SetNamedVec2(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        Op(script->GetArgString(1, ""), ArgVec2(script, 2), ArgInt32(script, 3, 0));
        return SQInteger(0);
    });
}

// Push natives: the running script's location goes into the scope.
template <class TPush> SQInteger Push(HSQUIRRELVM vm, TPush push)
{
    // A named local, so it lasts until Push returns and covers the layer's push made inside the
    // lambda. An unnamed temporary would be gone before the next statement.
    const CGuiScopeStamp stamp(vm);
    // push is captured by reference and is a parameter of this call, so the lambda must run before
    // Push returns and must not be kept for later.
    return WithGuiScript(vm, [&push](CSquirrelScript* script) {
        push(script);
        return SQInteger(0);
    });
}

// Reads no arguments, so it needs neither WithGuiScript nor a stamp; a pop closes a scope and
// records no location of its own.
template <void (*Op)()> SQInteger Pop(HSQUIRRELVM)
{
    Op();
    // Has to follow Op: a mismatch brought about by this very pop could not be reported by a call
    // made before it.
    ReportNewScopeMismatch();
    return 0;
}

// Call accepts only operations without parameters, so this wrapper fixes the layer's flag to
// false. In kBodies an unqualified name such as &BringToFront means the wrapper in this namespace,
// while &NZyrGui:: names the layer's own function.
void BringToFront()
{
    NZyrGui::BringToFront(false);
}
void SendToBack()
{
    NZyrGui::SendToBack(false);
}
// Fixes the layer's argument to 0 and casts the result to i32, which gives Int the exact function
// type it is instantiated with.
i32 InputStyle()
{
    return static_cast<i32>(NZyrGui::GetInputStyle(0));
}
// The same 4 is the fallback index in PushViewportNative, so pushing this result equals pushing
// with no argument. Change the two together.
i32 GlobalViewport()
{
    return 4;
}
// The same 5 is what PushViewportNative substitutes for a negative index, so the two must stay
// equal.
i32 FullScreenViewport()
{
    return 5;
}
// An empty name reaches the layer as a null pointer, and so does a missing one, since SetText
// falls back to an empty text. The name must not be null here, as its first character is read at
// once.
void SetNamedWindowFocus(const char* name)
{
    NZyrGui::SetNamedWindowFocus(name[0] != '\0' ? name : nullptr);
}
// Gives SetReal a function of exactly the type void (f32). A function pointer used as a template
// argument must match in its parameters, and default arguments are not part of a function's type.
void CenterItemY(f32 y)
{
    NZyrGui::CenterItemY(y);
}
void CenterTextY(f32 y)
{
    NZyrGui::CenterTextY(y);
}
// The i32 wrappers from here on do for SetInt what CenterItemY does for SetReal.
void SetColorEditMode(i32 mode)
{
    NZyrGui::SetColorEditMode(mode);
}
void SetKeyboardFocusHere(i32 offset)
{
    NZyrGui::SetKeyboardFocusHere(offset);
}
void ResetMouseDragDelta(i32 button)
{
    NZyrGui::ResetMouseDragDelta(button);
}
void SetNextWindowPosCenter(i32 condition)
{
    NZyrGui::SetNextWindowPosCenter(condition);
}

// Written out because SetInt would force the value through an i32. The 64-bit script integer is
// cast to u64 with its bits unchanged, so a font value with the top bit set, which the script sees
// as negative, still arrives whole.
SQInteger SetCurrentFontNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        NZyrGui::SetCurrentFont(static_cast<u64>(script->GetArgInteger(1, 0)));
        return SQInteger(0);
    });
}

// Name, flag and condition fit none of the templates above: SetNamedVec2 has the name but takes a
// vector. The argument order follows it all the same.
SQInteger SetNamedWindowCollapsedNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        NZyrGui::SetNamedWindowCollapsed(script->GetArgString(1, ""), script->GetArgBool(2, false),
                                         ArgInt32(script, 3, 0));
        return SQInteger(0);
    });
}

// The push natives differ only in the lambda that reads the arguments and calls the layer. Going
// through Push is what gives them the scope stamp, so a new one should not call the layer
// directly.
SQInteger PushAllowKeyboardFocusNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushAllowKeyboardFocus(s->GetArgBool(1, false)); });
}
SQInteger PushButtonRepeatNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushButtonRepeat(s->GetArgBool(1, false)); });
}
// Takes the full 64 bits, as SetCurrentFontNative does.
SQInteger PushFontNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushFont(static_cast<u64>(s->GetArgInteger(1, 0))); });
}
// Text and integer ids have separate natives, and the table has one popid to close either of them.
SQInteger PushIdNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushID(s->GetArgString(1, "")); });
}
// The integer form of PushIdNative, registered under the same name with a trailing underscore.
SQInteger PushIdIntNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushIDInt(ArgInt32(s, 1, 0)); });
}
SQInteger PushItemWidthNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushItemWidth(s->GetArgFloat(1, 0.0f)); });
}
SQInteger PushTextWrapPosNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushTextWrapPos(s->GetArgFloat(1, 0.0f)); });
}
// Takes the colour as one packed value in argument 2; PushStyleColorRealsNative takes it as an
// array of four reals. Both are closed by popstylecolor.
SQInteger PushStyleColorNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) {
        NZyrGui::PushStyleColorU32(s->GetArgInteger(1, 0), ArgColour(s, 2, 0));
    });
}
SQInteger PushStyleColorRealsNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) {
        // Zeroed first, so a component that the array read leaves untouched goes to the layer as 0
        // and not as an indeterminate value.
        f32 colour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        s->GetArgFloatArray(2, 4, colour);
        NZyrGui::PushStyleColor(s->GetArgInteger(1, 0), colour);
    });
}
// The vector form has the plain name and the single real form the underscore. The index alone does
// not select the form, so the script has to call the one that suits the variable.
SQInteger PushStyleVarNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushStyleVarVec2(s->GetArgInteger(1, 0), ArgVec2(s, 2)); });
}
SQInteger PushStyleVarRealNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushStyleVar(s->GetArgInteger(1, 0), s->GetArgFloat(2, 0.0f)); });
}
SQInteger PushRenderOriginOffsetNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushRenderOriginOffset(ArgVec2(s, 1)); });
}
// Reads its real by path as SetRealByPath does, unlike the other real pushes, which use
// GetArgFloat.
SQInteger PushRenderRotateNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushRenderRotate(s->GetFloat("$1", 0.0f, false)); });
}
SQInteger PushRenderScaleNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) { NZyrGui::PushRenderScale(ArgVec2(s, 1)); });
}
// Flag, offset and colour are arguments 1 to 3; only the colour has a visible fallback other than
// false, opaque black.
SQInteger PushTextShadowNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) {
        NZyrGui::PushTextShadowU32(s->GetArgBool(1, false), ArgVec2(s, 2), ArgColour(s, 3, kGuiOpaqueBlack));
    });
}
SQInteger PushViewportNative(HSQUIRRELVM vm)
{
    return Push(vm, [](CSquirrelScript* s) {
        // No argument gives 4, the value of GlobalViewport; 2 stays 2; -1 becomes 5. Without the
        // sign test, -1 would turn into the largest u64 when cast.
        const i64 index = s->GetArgInteger(1, 4);
        // The layer keeps any index that is not a split-screen viewport of the layout, nor 4, as 5.
        NZyrGui::PushViewport(index < 0 ? 5u : static_cast<u64>(index));
    });
}

// Each row ties a script name to its native, and the template chosen fixes which arguments are
// read and what comes back, so moving a row to another template changes the script's side of the
// call. A trailing underscore marks a second native that takes its value in another form. The
// treepop row uses Pop because it closes the scope opened by the treenode native, which sets a
// stamp as the pushes do.
const SGuiNativeBody kBodies[] = {
    // No arguments, no result.
    {"bullet", &Call<&NZyrGui::Bullet>},
    {"closecurrentpopup", &Call<&NZyrGui::CloseCurrentPopup>},
    {"indent", &Call<&NZyrGui::Indent>},
    {"newline", &Call<&NZyrGui::NewLine>},
    {"separator", &Call<&NZyrGui::Separator>},
    {"setnextwindowfocus", &Call<&NZyrGui::SetNextWindowFocus>},
    {"setscrollhere", &Call<&NZyrGui::SetScrollHere>},
    {"setwindowfocus", &Call<&NZyrGui::SetWindowFocus>},
    {"unindent", &Call<&NZyrGui::Unindent>},
    {"bringtofront", &Call<&BringToFront>},
    {"sendtoback", &Call<&SendToBack>},
    // Bool results.
    {"isactive", &Bool<&NZyrGui::IsItemActive>},
    {"isanyactive", &Bool<&NZyrGui::IsAnyItemActive>},
    {"isanyhovered", &Bool<&NZyrGui::IsAnyItemHovered>},
    {"ishovered", &Bool<&NZyrGui::IsItemHovered>},
    {"ishoveredrect", &Bool<&NZyrGui::IsItemHoveredRect>},
    {"isvisible", &Bool<&NZyrGui::IsItemVisible>},
    {"ismousehoveringanywindow", &Bool<&NZyrGui::IsMouseHoveringAnyWindow>},
    {"ismousehoveringwindow", &Bool<&NZyrGui::IsMouseHoveringWindow>},
    {"rootwindowfocused", &Bool<&NZyrGui::IsRootWindowFocused>},
    {"rootwindoworanychildfocused", &Bool<&NZyrGui::IsRootWindowOrAnyChildFocused>},
    {"windowcollapsed", &Bool<&NZyrGui::IsWindowCollapsed>},
    {"windowisfocused", &Bool<&NZyrGui::IsWindowFocused>},
    {"windowishovered", &Bool<&NZyrGui::IsWindowHovered>},
    {"keyboardiscaptured", &Bool<&NZyrGui::IsKeyboardCaptured>},
    {"mouseiscaptured", &Bool<&NZyrGui::IsMouseCaptured>},
    {"inputiscaptured", &Bool<&NZyrGui::IsInputCaptured>},
    {"ctrlkeydigital", &Bool<&NZyrGui::IsCtrlDown>},
    {"shiftkeydigital", &Bool<&NZyrGui::IsShiftDown>},
    {"cursorenabled", &Bool<&NZyrGui::IsCursorActive>},
    {"cursorexists", &Bool<&NZyrGui::CursorExists>},
    {"demonenabled", &Bool<&NZyrGui::IsDemonActive>},
    {"demonbuttondown0", &Bool<&NZyrGui::GetDemonButtonDown0>},
    {"demonbuttondown1", &Bool<&NZyrGui::GetDemonButtonDown1>},
    {"stackbusy", &Bool<&NZyrGui::IsStackBusy>},
    // Integer results.
    {"columnindex", &Int<i32, &NZyrGui::GetColumnIndex>},
    {"columnscount", &Int<i32, &NZyrGui::GetColumnsCount>},
    {"framecount", &Int<i32, &NZyrGui::GetFrameCount>},
    {"viewport", &Int<u64, &NZyrGui::GetViewport>},
    {"input_style", &Int<i32, &InputStyle>},
    {"globalviewport", &Int<i32, &GlobalViewport>},
    {"fullscreenviewport", &Int<i32, &FullScreenViewport>},
    // Real results.
    {"itemwidth", &Real<&NZyrGui::CalcItemWidth>},
    {"itemslineheight", &Real<&NZyrGui::GetItemsLineHeight>},
    {"itemslineheightwithspacing", &Real<&NZyrGui::GetItemsLineHeightWithSpacing>},
    {"textlineheight", &Real<&NZyrGui::GetTextLineHeight>},
    {"textlineheightwithspacing", &Real<&NZyrGui::GetTextLineHeightWithSpacing>},
    {"scrollx", &Real<&NZyrGui::GetScrollX>},
    {"scrolly", &Real<&NZyrGui::GetScrollY>},
    {"scrollmaxx", &Real<&NZyrGui::GetScrollMaxX>},
    {"scrollmaxy", &Real<&NZyrGui::GetScrollMaxY>},
    {"time", &Real<&NZyrGui::GetTime>},
    {"windowheight", &Real<&NZyrGui::GetWindowHeight>},
    {"windowwidth", &Real<&NZyrGui::GetWindowWidth>},
    {"mousewheeldelta", &Real<&NZyrGui::GetMouseWheel>},
    {"demonwheeldelta", &Real<&NZyrGui::GetDemonWheelDelta>},
    {"clientitemscale", &Real<&NZyrGui::GetClientItemScale>},
    {"clientpadleft", &Real<&NZyrGui::GetClientPadLeft>},
    {"clientpadright", &Real<&NZyrGui::GetClientPadRight>},
    {"clientpadtop", &Real<&NZyrGui::GetClientPadTop>},
    {"clientpadbottom", &Real<&NZyrGui::GetClientPadBottom>},
    // 2-vectors written into argument 1.
    {"contentregionavail", &Vec2Out<&NZyrGui::GetContentRegionAvail>},
    {"contentregionmax", &Vec2Out<&NZyrGui::GetContentRegionMax>},
    {"cursorpos", &Vec2Out<&NZyrGui::GetCursorPos>},
    {"cursorscreenpos", &Vec2Out<&NZyrGui::GetCursorScreenPos>},
    {"cursorstartpos", &Vec2Out<&NZyrGui::GetCursorStartPos>},
    {"itemrectmin", &Vec2Out<&NZyrGui::GetItemRectMin>},
    {"itemrectmax", &Vec2Out<&NZyrGui::GetItemRectMax>},
    {"itemrectsize", &Vec2Out<&NZyrGui::GetItemRectSize>},
    {"mousepos", &Vec2Out<&NZyrGui::GetMousePos>},
    {"mouseposonopeningcurrentpopup", &Vec2Out<&NZyrGui::GetMousePosOnOpeningCurrentPopup>},
    {"windowcontentregionmin", &Vec2Out<&NZyrGui::GetWindowContentRegionMin>},
    {"windowcontentregionmax", &Vec2Out<&NZyrGui::GetWindowContentRegionMax>},
    {"windowpos", &Vec2Out<&NZyrGui::GetWindowPos>},
    {"windowsize", &Vec2Out<&NZyrGui::GetWindowSize>},
    {"displayvisiblemin", &Vec2Out<&NZyrGui::GetDisplayVisibleMin>},
    {"framepadding", &Vec2Out<&NZyrGui::GetFramePadding>},
    {"itemspacing", &Vec2Out<&NZyrGui::GetItemSpacing>},
    {"iteminnerspacing", &Vec2Out<&NZyrGui::GetItemInnerSpacing>},
    {"mouseanalogdelta", &Vec2Out<&NZyrGui::GetMouseAnalogDelta>},
    {"demonpos", &Vec2Out<&NZyrGui::GetDemonPos>},
    // One argument.
    {"dummy", &SetVec2<&NZyrGui::Dummy>},
    {"setcursorpos", &SetVec2<&NZyrGui::SetCursorPos>},
    {"setcursorscreenpos", &SetVec2<&NZyrGui::SetCursorScreenPos>},
    {"offsetcursorpos", &SetVec2<&NZyrGui::OffsetCursorPos>},
    {"offsetcursorscreenpos", &SetVec2<&NZyrGui::OffsetCursorScreenPos>},
    {"setnextwindowcontentsize", &SetVec2<&NZyrGui::SetNextWindowContentSize>},
    {"setdemonpos", &SetVec2<&NZyrGui::SetDemonPos>},
    {"setnextwindowcontentwidth", &SetReal<&NZyrGui::SetNextWindowContentWidth>},
    {"setscrollx", &SetReal<&NZyrGui::SetScrollX>},
    {"setscrolly", &SetReal<&NZyrGui::SetScrollY>},
    {"centeritemy", &SetReal<&CenterItemY>},
    {"centertexty", &SetReal<&CenterTextY>},
    {"setdemonwheeldelta", &SetRealByPath<&NZyrGui::SetDemonWheelDelta>},
    {"setcoloreditmode", &SetInt<&SetColorEditMode>},
    {"setkeyboardfocushere", &SetInt<&SetKeyboardFocusHere>},
    {"resetmousedragdelta", &SetInt<&ResetMouseDragDelta>},
    {"setnextwindowposcenter", &SetInt<&SetNextWindowPosCenter>},
    {"setcurrentfont", &SetCurrentFontNative},
    {"nextcolumn", &Repeat<&NZyrGui::NextColumn>},
    {"spacing", &Repeat<&NZyrGui::Spacing>},
    {"setcursorenabled", &SetBool<&NZyrGui::SetCursorEnabled>},
    {"setoverridecursorenabled", &SetBool<&NZyrGui::SetOverrideCursorEnabled>},
    {"sethiddencursorexclusive", &SetBool<&NZyrGui::SetHiddenCursorExclusive>},
    {"setdemonenabled", &SetBoolByPath<&NZyrGui::SetDemonEnabled>},
    {"setdemonbuttondown0", &SetBoolByPath<&NZyrGui::SetDemonButtonDown0>},
    {"setdemonbuttondown1", &SetBoolByPath<&NZyrGui::SetDemonButtonDown1>},
    {"bullettext", &SetText<&NZyrGui::BulletText>},
    {"openpopup", &SetText<&NZyrGui::OpenPopup>},
    {"settooltip", &SetText<&NZyrGui::SetTooltip>},
    {"settooltipifhovered", &SetText<&NZyrGui::SetTooltipIfHovered>},
    {"textunformatted", &SetText<&NZyrGui::TextUnformatted>},
    {"textwrapped", &SetText<&NZyrGui::TextWrapped>},
    {"setnamedwindowfocus", &SetText<&SetNamedWindowFocus>},
    // Window and tree setters.
    {"setnextwindowpos", &SetVec2Cond<&NZyrGui::SetNextWindowPos>},
    {"setnextwindowsize", &SetVec2Cond<&NZyrGui::SetNextWindowSize>},
    {"setnextwindowcollapsed", &SetBoolCond<&NZyrGui::SetNextWindowCollapsed>},
    {"setnexttreenodeopen", &SetBoolCond<&NZyrGui::SetNextTreeNodeOpen>},
    {"setwindowpos", &SetVec2Cond<&NZyrGui::SetWindowPos>},
    {"setwindowsize", &SetVec2Cond<&NZyrGui::SetWindowSize>},
    {"setwindowcollapsed", &SetBoolCond<&NZyrGui::SetWindowCollapsed>},
    {"setnamedwindowpos", &SetNamedVec2<&NZyrGui::SetNamedWindowPos>},
    {"setnamedwindowsize", &SetNamedVec2<&NZyrGui::SetNamedWindowSize>},
    {"setnamedwindowcollapsed", &SetNamedWindowCollapsedNative},
    // Pushes and pops.
    {"pushallowkeyboardfocus", &PushAllowKeyboardFocusNative},
    {"pushbuttonrepeat", &PushButtonRepeatNative},
    {"pushfont", &PushFontNative},
    {"pushid", &PushIdNative},
    {"pushid_", &PushIdIntNative},
    {"pushitemwidth", &PushItemWidthNative},
    {"pushtextwrappos", &PushTextWrapPosNative},
    {"pushstylecolor", &PushStyleColorNative},
    {"pushstylecolor_", &PushStyleColorRealsNative},
    {"pushstylevar", &PushStyleVarNative},
    {"pushstylevar_", &PushStyleVarRealNative},
    {"pushrenderoriginoffset", &PushRenderOriginOffsetNative},
    {"pushrenderrotate", &PushRenderRotateNative},
    {"pushrenderscale", &PushRenderScaleNative},
    {"pushtextshadow", &PushTextShadowNative},
    {"pushviewport", &PushViewportNative},
    {"popallowkeyboardfocus", &Pop<&NZyrGui::PopAllowKeyboardFocus>},
    {"popbuttonrepeat", &Pop<&NZyrGui::PopButtonRepeat>},
    {"popfont", &Pop<&NZyrGui::PopFont>},
    {"popid", &Pop<&NZyrGui::PopID>},
    {"popitemwidth", &Pop<&NZyrGui::PopItemWidth>},
    {"poprenderoriginoffset", &Pop<&NZyrGui::PopRenderOriginOffset>},
    {"poprenderrotate", &Pop<&NZyrGui::PopRenderRotate>},
    {"poprenderscale", &Pop<&NZyrGui::PopRenderScale>},
    {"popstylecolor", &Pop<&NZyrGui::PopStyleColor>},
    {"popstylevar", &Pop<&NZyrGui::PopStyleVar>},
    {"poptextshadow", &Pop<&NZyrGui::PopTextShadow>},
    {"poptextwrappos", &Pop<&NZyrGui::PopTextWrapPos>},
    {"popviewport", &Pop<&NZyrGui::PopViewport>},
    {"treepop", &Pop<&NZyrGui::TreePop>},
};
} // namespace NGuiState

// Hands the table out as a view without copying it. The array has static storage, so the view
// stays valid for as long as the program runs.
std::span<const SGuiNativeBody> GuiStateBodies()
{
    // The span takes its length from the array type, so a new row needs no count to be updated.
    return NGuiState::kBodies;
}
} // namespace NZyrEngine
