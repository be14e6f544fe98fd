// The general namespace's binding natives: the controls screen's table against the user controls.
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_bindings.h"
#include "game/qorvale/script_native_bodies.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
SQInteger GeneralGetBindingsNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript* script = CSquirrelScript::FromVm(vm))
        ReadBindingsToScript(CQorvale::GetUsercontrols(), script, "$1");
    return 0;
}

SQInteger GeneralSetBindingsNative(HSQUIRRELVM vm)
{
    // The devices pick the new bindings up at their next synchronisation; the file is written by savesettings.
    if (CSquirrelScript* script = CSquirrelScript::FromVm(vm))
        WriteBindingsFromScript(CQorvale::GetUsercontrols(), script, "$1");
    return 0;
}
} // namespace NZyrEngine
