// The general namespace's display-options natives: the display page of the UI scripts against the game's
// graphics settings.
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/script_ui_display.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
namespace
{
// Runs action when the native has its script; no result.
template <class TAction> SQInteger RunWithScript(HSQUIRRELVM vm, TAction action)
{
    // The script is tested but not handed on, since the actions take no arguments. Without a
    // script nothing runs.
    if (CSquirrelScript::FromVm(vm) != nullptr)
        action();
    return 0;
}

// The test is a plain function pointer and is called only once there is a script to receive its
// answer.
SQInteger ReturnTest(HSQUIRRELVM vm, bool (*test)())
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? script->ReturnBool(test()) : 0;
}
} // namespace

SQInteger GeneralSetUiFromNativeSettingsNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] { WriteDisplayOptions(); });
}

SQInteger GeneralSetUiFromNativeUserSettingsNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] { WriteUserDisplayOptions(); });
}

SQInteger GeneralSetDevicesAndResolutionFromNativeNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] { FillDisplayChoices(); });
}

// Refills the resolution choices alone, not the whole set of display choices as the native above
// does.
SQInteger GeneralMonitorHasChangedNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] { FillResolutionChoices(); });
}

SQInteger GeneralSetSettingsDefaultNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] { ResetDisplayOptions(); });
}

// Shares its function with the save native below; the flag, true here and false there, is the only
// difference between them.
SQInteger GeneralApplyNativeSettingsFromUiNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] { ApplyDisplaySettingsFromUi(true); });
}

SQInteger GeneralSaveNativeSettingsFromUiNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] { ApplyDisplaySettingsFromUi(false); });
}

SQInteger GeneralSaveNativeUserSettingsFromUiNative(HSQUIRRELVM vm)
{
    return RunWithScript(vm, [] {
        // The options have to be taken over from the page first. In the opposite order the save
        // would write the settings as they were before the page's changes.
        ApplyUserDisplayOptions();
        CQorvale::SaveUserSettings();
    });
}

// The three natives from here on change nothing themselves: each returns the answer of one test
// function.
SQInteger GeneralPendingDisplaySettingChangesNative(HSQUIRRELVM vm)
{
    return ReturnTest(vm, &DisplayOptionsChanged);
}

SQInteger GeneralPendingDisplaySettingUserChangesNative(HSQUIRRELVM vm)
{
    return ReturnTest(vm, &UserDisplayOptionsChanged);
}

SQInteger GeneralChangesRequireRestartNative(HSQUIRRELVM vm)
{
    return ReturnTest(vm, &DisplayChangesRequireRestart);
}
} // namespace NZyrEngine
