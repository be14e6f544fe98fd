// The synthetic namespace: a test script drives the front end as a player would (sign in, find a lobby, get
// ready, leave, drop the host, recover from an error) and degrades the UDP broadcaster's socket in a controlled
// way. Every native acts on the program's one front-end user object and does nothing (user_status: -1) while there
// is none; the lobby natives also need a lobby screen.
#include "broadcast/broadcaster.h"
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/qorvale.h"
#include "gui/gui_input.h"
#include "memory/allocator_set.h"
#include "netservice/ns_lobby.h"
#include "script/squirrel_script.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr i32 kEulaState = 5;
constexpr i32 kLobbyScreenLeaving = 5;

bool HasLobbyScreen(const CQorUser& user)
{
    return user.GetLobbyScreenState() >= 0;
}

// Before a state change from the licence screen, the GUI's input goes to the active signed-in user's pad.
void HandInputToActiveUser(const CQorUser& user)
{
    if (user.GetState() != kEulaState)
        return;
    const i64 active = user.GetActiveUser();
    if (active < 0 || static_cast<u64>(active) >= user.GetLocalUsers().size())
        return;
    const SQorLocalUser& entry = user.GetLocalUsers()[static_cast<u64>(active)];
    if (entry.platformIndex >= 0)
        NZyrGui::SetActiveInputIndex(static_cast<u64>(entry.platformIndex));
}

template <void (*TBody)(CQorUser&, CSquirrelScript*)> SQInteger WithUser(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    CQorUser* user = FindFrontEndUser();
    if (script != nullptr && user != nullptr)
        TBody(*user, script);
    return 0;
}

void Login(CQorUser& user, CSquirrelScript*)
{
    if (user.GetState() == kQorStateStartNetwork)
        return;
    HandInputToActiveUser(user);
    user.CommandLogin();
}

void RecoverError(CQorUser& user, CSquirrelScript*)
{
    CAllocatorScope scope(GetStandardAllocator(0));
    HandInputToActiveUser(user);
    user.CommandRecoverError();
}

void FindLobby(CQorUser& user, CSquirrelScript*)
{
    user.FindSession();
}

void ReadyUp(CQorUser& user, CSquirrelScript*)
{
    CNSLobby* lobby = user.GetLobby();
    if (!HasLobbyScreen(user) || lobby == nullptr)
        return;
    for (u64 slot = 0; slot < lobby->GetSlotCount(); ++slot)
        if (lobby->IsEntrantLocal(slot))
            lobby->SetEntrantBool(slot, "readytoplay", true);
}

// The lobby screen itself leaves (the user object's copy of its state alone would be overwritten by the screen's
// at the next menu step); the screen then finishes and the user returns to the menus.
void LeaveLobby(CQorUser& user, CSquirrelScript*)
{
    if (CQorLobbyScreen* screen = user.GetLobbyScreen())
        screen->Leave(false);
    user.SetLobbyScreenState(kLobbyScreenLeaving);
}

// Graceful: the host's connection ends in order; otherwise its address is blanked and nothing more reaches it
// until the connection times out, as a lost connection would.
void DisconnectHost(CQorUser& user, CSquirrelScript* script)
{
    const bool graceful = script->GetBool("$1", false, false);
    CNSLobby* lobby = user.GetLobby();
    CBroadcaster* broadcaster = user.GetBroadcaster();
    if (!HasLobbyScreen(user) || lobby == nullptr || broadcaster == nullptr)
        return;
    if (graceful)
        broadcaster->Disconnect(lobby->GetHostPeer());
    else
        broadcaster->AbortPeer(lobby->GetHostPeer());
}

template <void (CUdpEndpoint::*TSetter)(f32)>
void SetSimulation(CQorUser& user, CSquirrelScript* script)
{
    CBroadcaster* broadcaster = user.GetBroadcaster();
    if (broadcaster == nullptr)
        return;
    // The endpoint clamps probabilities to [0, 1], and takes delays in seconds (none for negative or NaN ones,
    // saturating for huge ones).
    (broadcaster->GetEndpoint().*TSetter)(script->GetFloat("$1", 0.0f, false));
}

SQInteger UserStatus(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    const CQorUser* user = FindFrontEndUser();
    return script->ReturnInteger(user != nullptr ? user->GetUserStatus() : -1);
}

struct SSyntheticNative
{
    const char* name;
    SQFUNCTION function;
};

constexpr SSyntheticNative kSyntheticNatives[] = {
    {"user_status", &UserStatus},
    {"login", &WithUser<&Login>},
    {"find_lobby", &WithUser<&FindLobby>},
    {"ready_up", &WithUser<&ReadyUp>},
    {"disconnect_host", &WithUser<&DisconnectHost>},
    {"leave_lobby", &WithUser<&LeaveLobby>},
    {"recover_error", &WithUser<&RecoverError>},
    {"set_latency_send", &WithUser<&SetSimulation<&CUdpEndpoint::SetSendDelay>>},
    {"set_latency_recv", &WithUser<&SetSimulation<&CUdpEndpoint::SetReceiveDelay>>},
    {"set_packetloss_send", &WithUser<&SetSimulation<&CUdpEndpoint::SetSendLoss>>},
    {"set_packetloss_recv", &WithUser<&SetSimulation<&CUdpEndpoint::SetReceiveLoss>>},
};
} // namespace

SQFUNCTION FindSyntheticNativeBody(const char* name)
{
    for (const SSyntheticNative& native : kSyntheticNatives)
        if (std::strcmp(native.name, name) == 0)
            return native.function;
    return nullptr;
}
} // namespace NZyrEngine
