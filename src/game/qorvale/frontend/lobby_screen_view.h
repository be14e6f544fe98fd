// What the lobby natives need of the lobby screen and of the replay viewer it shows. The lobby screen implements
// this and publishes itself while it is shown; with none published the natives give their neutral results.
#pragma once

#include "base/types.h"
#include "game/qorvale/game_utility.h"
#include "game/qorvale/replay/replay_viewer_control.h"

namespace NZyrEngine
{
class CNSLobby;

// The lobby screen as the lobby natives see it.
class IQorLobbyScreenView
{
public:
    // The muted flag of a lobby slot (0-7).
    virtual bool IsMuted(u32 lobbySlot) = 0;
    virtual void SetMuted(u32 lobbySlot, bool muted) = 0;
    // The lobby slot recorded for local user number i of the front end; -1 when none.
    virtual i64 GetLocalUserLobbySlot(u64 i) = 0;
    // The private-match settings changed: the screen applies them.
    virtual void ApplyPrivateSettings() = 0;
    // The platform shows the profile card of the entrant of a lobby slot.
    virtual void ShowProfileCard(u64 lobbySlot) = 0;
    // Opens the platform's invitation dialog for the user of a platform user index.
    virtual void OpenInvitations(u32 platformUserIndex) = 0;
    // Asks for one more entrant (a bot) in a closed lobby this machine owns; nothing otherwise.
    virtual void AddDummyEntrant() = 0;
    // The replay viewer the screen shows; null when none is open.
    virtual IQorReplayViewerControl* GetViewer() = 0;

protected:
    ~IQorLobbyScreenView() = default;
};

// Publishes the lobby screen while it is shown (null: none).
void SetQorLobbyScreenView(IQorLobbyScreenView* view);
IQorLobbyScreenView* GetQorLobbyScreenView();

// The slot mappings between lobby and player slots are the game's (game_utility.h).
// A lobby is a deathmatch lobby when its game type (GetLobbyGameType) is "deathmatch".
bool IsDeathmatchLobby(const CNSLobby& lobby);
} // namespace NZyrEngine
