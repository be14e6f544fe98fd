#include "game/qorvale/frontend/lobby_screen_view.h"

#include "containers/symbol64.h"
#include "netservice/ns_lobby.h"

namespace NZyrEngine
{
namespace
{
IQorLobbyScreenView* g_lobbyScreen = nullptr;
} // namespace

void SetQorLobbyScreenView(IQorLobbyScreenView* view)
{
    g_lobbyScreen = view;
}

IQorLobbyScreenView* GetQorLobbyScreenView()
{
    return g_lobbyScreen;
}

bool IsDeathmatchLobby(const CNSLobby& lobby)
{
    // Two different defaults tell an absent setting from a present one.
    const CSymbol64 first = lobby.ReadSettingSymbol("gametype", CSymbol64(0));
    const CSymbol64 second = lobby.ReadSettingSymbol("gametype", CSymbol64(1));
    const CSymbol64 type = first == second ? first : lobby.GetSettingSymbol(ZYR_SYM("gametype"));
    return type == ZYR_SYM("deathmatch");
}

i64 PlayerSlotToLobbySlot(const CNSLobby* lobby, i64 slot)
{
    if (lobby == nullptr || !lobby->HasSession() || slot < 0)
        return -1;
    if (IsDeathmatchLobby(*lobby))
        return slot;
    const i64 half = static_cast<i64>(lobby->GetSlotCount() / 2);
    return slot % 4 < half ? slot % 4 + half * (slot / 4) : -1;
}

i64 LobbySlotToPlayerSlot(const CNSLobby* lobby, i64 lobbySlot)
{
    if (lobby == nullptr || !lobby->HasSession() || lobbySlot < 0)
        return -1;
    if (IsDeathmatchLobby(*lobby))
        return lobbySlot;
    const i64 half = static_cast<i64>(lobby->GetSlotCount() / 2);
    return half > 0 ? lobbySlot % half + 4 * (lobbySlot / half) : -1;
}
} // namespace NZyrEngine
