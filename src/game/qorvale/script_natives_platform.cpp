// The general namespace's viewport natives (fade, readiness, placement and scale of the screen viewports) and its
// language natives.
#include "containers/symbol64.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/script_viewports.h"
#include "game/qorvale/system_language.h"
#include "gs/render_settings.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// A script viewport index within the current layout's viewports (negative ones never are).
bool IsLiveViewport(i64 viewport)
{
    // The bound is the current viewport count, so an index can be accepted in one layout and
    // refused in another. With two viewports, 0 and 1 pass while 2 and -1 fail.
    return viewport >= 0 && viewport < static_cast<i64>(GetViewportCount());
}

// The script stores how far a viewport is faded in; the render settings keep the inverse.
void StoreFade(i64 viewport, f32 fade)
{
    // Clamping comes before the inversion so that the stored value stays within 0 to 1: a script
    // fade of 0.25 is stored as 0.75, and 1.5 is cut to 1 and stored as 0.
    SetViewportFade(static_cast<u32>(viewport), 1.0f - std::clamp(fade, 0.0f, 1.0f));
}
} // namespace

SQInteger GeneralSetViewportFadeNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript* script = CSquirrelScript::FromVm(vm))
    {
        const i64 viewport = script->GetInteger("$1", 0, false);
        // Checked against the fixed number of screen viewports, not the current layout's count, so
        // a fade can be set whether or not the layout has that viewport now.
        if (viewport >= 0 && viewport < kQorScreenViewports)
            StoreFade(viewport, script->GetFloat("$2", 0.0f, false));
    }
    return 0;
}

SQInteger GeneralSetAllViewportFadeNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript* script = CSquirrelScript::FromVm(vm))
    {
        // Read once and applied to each viewport; when the read falls back to 0, all of them are
        // stored as 1.
        const f32 fade = script->GetFloat("$1", 0.0f, false);
        for (u32 viewport = 0; viewport < kQorScreenViewports; ++viewport)
            StoreFade(viewport, fade);
    }
    return 0;
}

SQInteger GeneralViewportFadeNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // Indices outside 0-3 read 0.
    const i64 viewport = script->GetInteger("$1", 0, false);
    // The range test must precede the cast to u32, which would turn a negative index into a huge
    // one.
    const bool known = viewport >= 0 && viewport < kQorScreenViewports;
    return script->ReturnFloat(known ? GetViewportFade(static_cast<u32>(viewport)) : 0.0f);
}

SQInteger GeneralViewportReadyNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? script->ReturnBool(IsLiveViewport(script->GetInteger("$1", 0, false))) : 0;
}

SQInteger GeneralSetViewportParmsNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    const i64 viewport = script->GetInteger("$1", 0, false);
    if (!IsLiveViewport(viewport))
        return 0;
    // Zeroed first, so that an element the array reads do not fill goes on as 0.
    f32 origin[2] = {};
    f32 size[2] = {};
    script->GetArgFloatArray(2, 2, origin);
    script->GetArgFloatArray(3, 2, size);
    SetViewportPlacement(viewport, {origin[0], origin[1], size[0], size[1]});
    // The size is used twice, as the last two numbers of the placement and as the size scale.
    // Origin (0.5, 0) with size (0.5, 1) gives the placement {0.5, 0, 0.5, 1} and the scale 0.5 by
    // 1.
    SetViewportSizeScale(viewport, size[0], size[1]);
    return 0;
}

SQInteger GeneralLocaleNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? script->ReturnInteger(SystemLanguage().Signed()) : 0;
}

// Fills two containers passed by the script instead of returning a value. Both use the member name
// "k" plus the language key, so a script can match a symbol in $1 with its text in $2.
SQInteger GeneralLanguagesNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    for (const SQorLanguage& language : kQorLanguages)
    {
        char path[96];
        // The prefix takes four characters, leaving room for 91 of the key; a longer key would be
        // cut in the path, though its hash still covers the whole key.
        std::snprintf(path, sizeof(path), "$1|k%s", language.key);
        (void)script->SetSymbol(path, CSymbol64(CSymbol64::HashString(language.key)));
        std::snprintf(path, sizeof(path), "$2|k%s", language.key);
        (void)script->SetString(path, language.text);
    }
    return 0;
}
} // namespace NZyrEngine
