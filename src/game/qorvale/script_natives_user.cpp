// The general namespace's local-user and network natives. The local user (its state, slots, offline reason and
// offline-match settings) comes from the front end's link; without a front end or before it has made its user
// every native gives its neutral result: busy, no sign-ins, online, nothing spawned offline. The party, lobby
// screen and social natives stay neutral (no party, no lobby pings). Start and back presses come from the GUI's
// input maps: the active one, or any of them when the local user takes every controller. The connection quality
// reads the game's UDP broadcaster whenever there is one.
#include "broadcast/broadcaster.h"
#include "engine/input_action_map.h"
#include "gui/gui_input.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/qorvale.h"
#include "netservice/platform_front_ends.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/script_ui.h"
#include "containers/symbol64.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
namespace
{
template <class TReturn> SQInteger WithScript(HSQUIRRELVM vm, TReturn body)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? body(script) : 0;
}

// The front end's local user; null without a front end or before the front end has made it.
CQorLocalUserLink* LocalUser()
{
    CQorFrontEndLink* frontEnd = CQorvale::GetUser();
    return frontEnd != nullptr ? frontEnd->GetLocalUser() : nullptr;
}

// The highest state number of the ordinary menu and matchmaking states; above it the user is busy.
constexpr i32 kLastMenuState = 12;
// From this state number on the user shows an error screen, from the second one a screen that keeps its input.
constexpr i32 kFirstErrorState = 1000;
constexpr i32 kFirstLockedErrorState = 2000;
// GUI input action maps, and the action keys of start/confirm and back on them.
constexpr u64 kGuiInputMaps = 8;
constexpr u64 kConfirmAction = 0;
constexpr u64 kBackAction = 1;

bool WasActionPressed(CInputActionMap* map, u64 action)
{
    return map != nullptr && map->WasPressed(CSymbol64(action));
}

// A press of action this update. With everyMap each GUI input map is tried in order, and the first with the press
// becomes the GUI's active input when takeOver is set; otherwise only the active input's map counts.
bool TakeMenuPress(u64 action, bool everyMap, bool takeOver)
{
    if (!everyMap)
        return WasActionPressed(NZyrGui::GetInputActionMap(NZyrGui::GetActiveInputIndex()), action);
    for (u64 index = 0; index < kGuiInputMaps; ++index)
    {
        if (!WasActionPressed(NZyrGui::GetInputActionMap(index), action))
            continue;
        if (takeOver)
            NZyrGui::SetActiveInputIndex(index);
        return true;
    }
    return false;
}
} // namespace

SQInteger GeneralPressStartNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        if (user == nullptr || NZyrGui::IsAltDown() || NZyrGui::IsKeyboardCaptured())
            return script->ReturnBool(false);
        const bool everyMap = (user->GetFlags() & kQorUserFlagAnyController) != 0;
        return script->ReturnBool(TakeMenuPress(kConfirmAction, everyMap, true));
    });
}

SQInteger GeneralPressBackNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        if (user == nullptr || NZyrGui::IsKeyboardCaptured())
            return script->ReturnBool(false);
        // Outside the error screens a back press counts only from the active input, whatever the flag says.
        const i32 state = user->GetState();
        const bool everyMap = (user->GetFlags() & kQorUserFlagAnyController) != 0 && state >= kFirstErrorState;
        return script->ReturnBool(TakeMenuPress(kBackAction, everyMap, state < kFirstLockedErrorState));
    });
}

SQInteger GeneralUserBusyNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        // No local user counts as busy.
        CQorLocalUserLink* user = LocalUser();
        return script->ReturnBool(user == nullptr || user->GetState() > kLastMenuState);
    });
}

SQInteger GeneralLoginCountNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        return script->ReturnInteger(user != nullptr ? static_cast<SQInteger>(user->CountSignedIn()) : 0);
    });
}

SQInteger GeneralLoggedInAsNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        u32 index = 0;
        const char* name = nullptr;
        if (user == nullptr || !user->GetActiveUser(&index, &name) || name == nullptr)
            return script->ReturnString("<ERROR>");
        return script->ReturnString(name);
    });
}

SQInteger GeneralPrimaryLocalIdNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        u32 index = 0;
        const char* name = nullptr;
        if (user == nullptr || !user->GetActiveUser(&index, &name))
            return script->ReturnInteger(-1);
        return script->ReturnInteger(static_cast<SQInteger>(index));
    });
}

SQInteger GeneralOfflineNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        return script->ReturnBool(user != nullptr && user->GetOfflineReason() != 0);
    });
}

SQInteger GeneralSpawnedOfflineNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        return script->ReturnBool(user != nullptr && user->IsSpawnedOffline());
    });
}

SQInteger GeneralGetProfileDataNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        const CJson* profile = user != nullptr ? user->FindReadOnlyProfile(script->GetInteger("$2", 0, false)) : nullptr;
        if (profile != nullptr)
            script->CopyFromJson(*profile, "", "$1");
        return SQInteger(0);
    });
}

SQInteger GeneralOfflineMatchNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        // A busy user starts nothing and keeps its settings.
        CQorLocalUserLink* user = LocalUser();
        if (user == nullptr || user->GetState() > kLastMenuState)
            return script->ReturnBool(false);
        script->CopyToJson(&user->GetOfflineMatchSettings(), "$1", "");
        user->StartOfflineMatch();
        return script->ReturnBool(true);
    });
}

SQInteger GeneralSpawnedOfflineSettingsNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        if (CQorLocalUserLink* user = LocalUser())
            script->CopyFromJson(user->GetOfflineMatchSettings(), "", "$1");
        return SQInteger(0);
    });
}

SQInteger GeneralSetSpawnedOfflineSettingsNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        if (CQorLocalUserLink* user = LocalUser())
            script->CopyToJson(&user->GetOfflineMatchSettings(), "$1", "");
        return SQInteger(0);
    });
}

SQInteger GeneralFalseWithoutUserNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) { return script->ReturnBool(false); });
}

SQInteger GeneralOfflineReasonNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        CQorLocalUserLink* user = LocalUser();
        return script->ReturnInteger(user != nullptr ? static_cast<SQInteger>(user->GetOfflineReason() & 7u) : 0);
    });
}

SQInteger GeneralIsLocalPartyNative(HSQUIRRELVM vm)
{
    // Only an online party with an unknown member is not local.
    return WithScript(vm, [](CSquirrelScript* script) { return script->ReturnBool(true); });
}

SQInteger GeneralPlayerPingNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        (void)script->GetInteger("$1", 0, false);
        return script->ReturnInteger(0);
    });
}

SQInteger GeneralConnectionQualityNative(HSQUIRRELVM vm)
{
    return WithScript(vm, [](CSquirrelScript* script) {
        const u64 peer = static_cast<u64>(script->GetInteger("$1", 0, false));
        // The local user's UDP broadcaster, as CQorvale::GetClientA gives it, whether or not the game object is up.
        CQorFrontEndLink* frontEnd = CQorvale::GetUser();
        CBroadcaster* broadcaster = frontEnd != nullptr ? frontEnd->GetBroadcaster() : nullptr;
        f32 quality = 0.0f;
        f32 ping = 0.0f;
        if (broadcaster != nullptr)
        {
            // A peer the broadcaster does not know, or one without traffic yet, delivers everything.
            quality = broadcaster->FindPeer(peer) != nullptr ? broadcaster->GetPeerDeliveryRatio(peer) : 1.0f;
            ping = broadcaster->GetPeerPing(peer);
        }
        (void)script->SetFloat("$2[0]", quality);
        (void)script->SetFloat("$2[1]", ping);
        return SQInteger(0);
    });
}
} // namespace NZyrEngine

namespace NZyrEngine
{
SQInteger GeneralNotifyIfNoOverlayNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // Without the system service or its query the overlay counts as enabled.
    bool enabled = true;
    if (GetQorGameState().game != nullptr)
        enabled = CPlatformService::SystemUIEnabled() != 0;
    if (enabled)
        return script->ReturnBool(false);
    const char* header = GetGameText(CSymbol64::HashString("party_notify_header"));
    const char* line = GetGameText(CSymbol64::HashString("party_notify_invite_steamoverlaydisabled"));
    return script->ReturnBool(QueueUiNotification(header, line, nullptr, 0, 0xFF666600, 0.0f) != nullptr);
}
} // namespace NZyrEngine
