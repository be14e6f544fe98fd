/*
 * Keeps the one published lobby screen as a plain pointer that is not owned, so whoever publishes
 * a view must publish null before that view is destroyed.
 */
#include "game/qorvale/frontend/lobby_screen_view.h"

#include "containers/symbol64.h"
#include "game/qorvale/game_utility.h"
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
    return GetLobbyGameType(&lobby) == ZYR_SYM("deathmatch");
}
} // namespace NZyrEngine
