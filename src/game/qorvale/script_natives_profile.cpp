// The general namespace's profile options: gameplay and control choices kept in the active signed-in user's
// profile; without a user the getters give their defaults and the setters do nothing.
#include "game/qorvale/net_user_link.h"
#include "game/qorvale/script_native_bodies.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
namespace
{
// Not owned: nothing here deletes the user, so it has to be replaced or set to null before the
// object it points to goes away.
CQorNetUserLink* g_activeUser = nullptr;

// Each path is shared by one getter and one setter. Changing a path leaves values already stored
// in profiles under the old one, and the getter then falls back to its default.
constexpr const char* kCameraShake = "options|camera|shake";
constexpr const char* kInstantReplays = "options|gameplay|instant_replays";
constexpr const char* kInvertCamera = "options|gamepad|invert_camera";
constexpr const char* kInvertMouse = "options|keyboard_mouse|inverted";
constexpr const char* kNoCrossplay = "options|network|nocrossplay";
constexpr const char* kSensitivity = "options|keyboard_mouse|sensitivity";

// Shared body of the boolean getters. A script cannot tell a stored false from a missing user or a
// failed lookup, since all three return false.
SQInteger ReturnProfileBool(HSQUIRRELVM vm, const char* path)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    bool value = false;
    // The null test has to come first because it keeps the lookup from running without a user.
    // Resetting the value makes a failed lookup give false whatever it left there.
    if (CQorNetUserLink* user = GetActiveNetUser(); user == nullptr || !user->GetProfileBool(path, &value))
        value = false;
    return script->ReturnBool(value);
}

// Shared body of the boolean setters. It returns no value to the script, so a call without a user
// looks the same as one that stored something.
SQInteger StoreProfileBool(HSQUIRRELVM vm, const char* path)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    const bool value = script->GetBool("$1", false, false);
    if (CQorNetUserLink* user = GetActiveNetUser())
        user->SetProfileBool(path, value);
    return 0;
}
} // namespace

// The natives ask for the user on each call and keep no copy, so a change of user takes effect
// with the next call. The voice mode and shop natives use it too.
CQorNetUserLink* GetActiveNetUser()
{
    return g_activeUser;
}

void SetActiveNetUser(CQorNetUserLink* user)
{
    g_activeUser = user;
}

SQInteger GeneralCameraShakesEnabledNative(HSQUIRRELVM vm)
{
    return ReturnProfileBool(vm, kCameraShake);
}

SQInteger GeneralSetCameraShakesEnabledNative(HSQUIRRELVM vm)
{
    return StoreProfileBool(vm, kCameraShake);
}

SQInteger GeneralInstantReplaysEnabledNative(HSQUIRRELVM vm)
{
    return ReturnProfileBool(vm, kInstantReplays);
}

SQInteger GeneralSetInstantReplaysEnabledNative(HSQUIRRELVM vm)
{
    return StoreProfileBool(vm, kInstantReplays);
}

SQInteger GeneralInvertedCameraNative(HSQUIRRELVM vm)
{
    return ReturnProfileBool(vm, kInvertCamera);
}

SQInteger GeneralSetInvertedCameraNative(HSQUIRRELVM vm)
{
    return StoreProfileBool(vm, kInvertCamera);
}

// Mouse inversion has its own path, apart from the gamepad's, so changing one leaves the other as
// it was.
SQInteger GeneralInvertedMouseCameraNative(HSQUIRRELVM vm)
{
    return ReturnProfileBool(vm, kInvertMouse);
}

SQInteger GeneralSetInvertedMouseCameraNative(HSQUIRRELVM vm)
{
    return StoreProfileBool(vm, kInvertMouse);
}

SQInteger GeneralNoCrossplayNative(HSQUIRRELVM vm)
{
    return ReturnProfileBool(vm, kNoCrossplay);
}

SQInteger GeneralSetNoCrossplayNative(HSQUIRRELVM vm)
{
    return StoreProfileBool(vm, kNoCrossplay);
}

// The fallback is 1, not 0, and it covers only a missing user or a failed lookup: a stored 0 reads
// back as 0. The profile's f64 is narrowed to f32 for the script.
SQInteger GeneralMouseSensitivityNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    f64 value = 1.0;
    if (CQorNetUserLink* user = GetActiveNetUser(); user == nullptr || !user->GetProfileReal(kSensitivity, &value))
        value = 1.0;
    return script->ReturnFloat(static_cast<f32>(value));
}

// No range is applied, unlike the volume setters: 12.5 is stored as 12.5.
SQInteger GeneralSetMouseSensitivityNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // Read as a real only: an integer argument stores 0.
    const f32 value = script->GetFloat("$1", 0.0f, false);
    if (CQorNetUserLink* user = GetActiveNetUser())
        user->SetProfileReal(kSensitivity, value);
    return 0;
}
} // namespace NZyrEngine
