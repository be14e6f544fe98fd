// The gui natives of the pad: confirm, cancel and the other buttons of a GUI input action map, menu navigation with
// repeat while held, the analog amounts, the whole button state as one word, and the hand-over from the mouse to the
// virtual cursor. The pressed and navigation queries answer false while the GUI captures the keyboard.
#include "engine/input_action_map.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_gui_args.h"
#include "game/qorvale/script_input_state.h"
#include "gui/gui_input.h"

#include <algorithm>

namespace NZyrEngine
{
namespace NGuiPad
{
// Action keys of the GUI input action maps.
constexpr u64 kConfirm = 0;
constexpr u64 kCancel = 1;
constexpr u64 kView = 2;
constexpr u64 kStart = 3;
constexpr u64 kLeft = 4;
constexpr u64 kRight = 5;
constexpr u64 kUp = 6;
constexpr u64 kDown = 7;
constexpr u64 kMenuLeft = 8;
constexpr u64 kMenuRight = 9;
constexpr u64 kMenuUp = 10;
constexpr u64 kMenuDown = 11;
constexpr u64 kSecondLeft = 12;
constexpr u64 kSecondRight = 13;
constexpr u64 kSecondUp = 14;
constexpr u64 kSecondDown = 15;
constexpr u64 kLeftStick = 16;
constexpr u64 kRightStick = 17;
constexpr u64 kTabLeft = 18;
constexpr u64 kTabRight = 19;
constexpr u64 kLeftTrigger = 20;
constexpr u64 kRightTrigger = 21;
constexpr u64 kAction1 = 22;
constexpr u64 kAction2 = 23;
constexpr u64 kActionCount = 24;

// Microseconds an action is held before the held natives see it (the state word's held bits and navigation repeat
// use the half-second long press).
constexpr u64 kHeldMicroseconds = 50000;

CSymbol64 Action(u64 key)
{
    return CSymbol64(key);
}

// The map of input index (from the front end's users; without a front end the GUI's active map).
CInputActionMap* MapOf(i64 index)
{
    if (CQorvale::GetUser() == nullptr)
        return NZyrGui::GetInputActionMap(NZyrGui::GetActiveInputIndex());
    return NZyrGui::GetInputActionMap(static_cast<u64>(index));
}

template <u64 Key, bool NeedsNoAlt> SQInteger PressedNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        CInputActionMap* map = GuiInputMap(s, "$1");
        const bool pressed = map != nullptr && map->WasPressed(Action(Key)) && !NZyrGui::IsKeyboardCaptured() &&
                             !(NeedsNoAlt && NZyrGui::IsAltDown());
        return s->ReturnBool(pressed);
    });
}

template <u64 MenuKey, u64 DirectionKey> SQInteger NavigateNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        CInputActionMap* map = GuiInputMap(s, "$1");
        return s->ReturnBool(map != nullptr && !NZyrGui::IsKeyboardCaptured() &&
                             IsEitherActionPressed(map, Action(MenuKey), Action(DirectionKey)));
    });
}

// Held natives of confirm and cancel: only while the virtual cursor drives the GUI.
template <u64 Key> SQInteger ButtonHeldNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        CInputActionMap* map = GuiInputMap(s, "$1");
        if (map == nullptr || !NZyrGui::IsDemonActive() || NZyrGui::IsKeyboardCaptured())
            return s->ReturnBool(false);
        return s->ReturnBool(map->HeldFor(Action(Key), kHeldMicroseconds));
    });
}

template <u64 Key> SQInteger StickPressedNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        CInputActionMap* map = GuiInputMap(s, "$1");
        return s->ReturnBool(map != nullptr && map->WasPressed(Action(Key)));
    });
}

template <u64 Key> SQInteger StickHeldNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        CInputActionMap* map = GuiInputMap(s, "$1");
        return s->ReturnBool(map != nullptr && map->HeldFor(Action(Key), kHeldMicroseconds));
    });
}

template <u64 Key, bool Clamp> SQInteger AnalogNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        CInputActionMap* map = GuiInputMap(s, "$1");
        f32 value = map != nullptr ? map->GetValue(Action(Key)) : 0.0f;
        if (Clamp)
            value = value >= 0.0f ? std::min(value, 1.0f) : 0.0f;
        return s->ReturnFloat(value);
    });
}

SQInteger InputMaskNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        return s->ReturnInteger(static_cast<i64>(GetButtonStateMask(s->GetInteger("$1", -1, false))));
    });
}

SQInteger InputNavigateNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        const bool demon = NZyrGui::IsDemonActive();
        const bool handOver = NZyrGui::GetAutoDemonEnabled() && !NZyrGui::GetOverrideCursorEnabled();
        if (NZyrGui::IsKeyboardCaptured() || !(demon || handOver))
            return s->ReturnInteger(0);
        u64 word = GetButtonStateMask(-1);
        if (word != 0 && !demon)
        {
            NZyrGui::SetCursorEnabled(false);
            NZyrGui::SetDemonEnabled(true);
            word |= 0xFFFFFFFF80000000ull;
        }
        return s->ReturnInteger(static_cast<i64>(word));
    });
}

const SGuiNativeBody kBodies[] = {
    {"input_ok", &PressedNative<kConfirm, true>},
    {"input_cancel", &PressedNative<kCancel, false>},
    {"input_view", &PressedNative<kView, false>},
    {"input_start", &PressedNative<kStart, false>},
    {"input_action1", &PressedNative<kAction1, false>},
    {"input_action2", &PressedNative<kAction2, false>},
    {"input_menu_navigate_tab_left", &PressedNative<kTabLeft, false>},
    {"input_menu_navigate_tab_right", &PressedNative<kTabRight, false>},
    {"input_menu_navigate_left", &NavigateNative<kMenuLeft, kLeft>},
    {"input_menu_navigate_right", &NavigateNative<kMenuRight, kRight>},
    {"input_menu_navigate_up", &NavigateNative<kMenuUp, kUp>},
    {"input_menu_navigate_down", &NavigateNative<kMenuDown, kDown>},
    {"input_ok_held", &ButtonHeldNative<kConfirm>},
    {"input_cancel_held", &ButtonHeldNative<kCancel>},
    {"leftstickpressed", &StickPressedNative<kLeftStick>},
    {"rightstickpressed", &StickPressedNative<kRightStick>},
    {"leftstickheld", &StickHeldNative<kLeftStick>},
    {"rightstickheld", &StickHeldNative<kRightStick>},
    {"leftanalog", &AnalogNative<kLeft, false>},
    {"rightanalog", &AnalogNative<kRight, false>},
    {"upanalog", &AnalogNative<kUp, false>},
    {"downanalog", &AnalogNative<kDown, false>},
    {"r_leftanalog", &AnalogNative<kSecondLeft, false>},
    {"r_rightanalog", &AnalogNative<kSecondRight, false>},
    {"r_upanalog", &AnalogNative<kSecondUp, false>},
    {"r_downanalog", &AnalogNative<kSecondDown, false>},
    {"lefttrigger", &AnalogNative<kLeftTrigger, true>},
    {"righttrigger", &AnalogNative<kRightTrigger, true>},
    {"input_mask", &InputMaskNative},
    {"input_navigate", &InputNavigateNative},
};
} // namespace NGuiPad

CInputActionMap* GuiInputMap(CSquirrelScript* script, const char* path)
{
    return NGuiPad::MapOf(script->GetInteger(path, -1, false));
}

u64 GetButtonStateMask(i64 index)
{
    return ButtonStateMask(NGuiPad::MapOf(index), NZyrGui::IsAltDown());
}

std::span<const SGuiNativeBody> GuiPadBodies()
{
    return NGuiPad::kBodies;
}
} // namespace NZyrEngine
