// The front end's state values and what each shows: the status text key of the "main_info" screen, the platform
// presence name and the "user_status" value the scripts read. 0-22 are the steps of the front end, 1000-1999
// hard errors (entering one signs every local player out), 2000 and up notices the player returns from.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
enum EQorUserState : i32
{
    kQorStateTitle = 0,
    kQorStateStartNetwork = 2,
    kQorStateLoginPending = 3,
    kQorStateMainMenu = 4,
    kQorStateLicence = 5,
    kQorStateLab = 6,
    kQorStateReplayBrowser = 7,
    kQorStateLoadingReplay = 8,
    kQorStateCredits = 9,
    kQorStateLearn = 10,
    kQorStateLobbyFind = 11,
    kQorStateLobbyBrowser = 12,
    kQorStateRegisteringLobby = 13,
    kQorStateCreatingSession = 14,
    kQorStateFindingSession = 15,
    kQorStateJoiningSession = 16,
    kQorStateJoiningLobby = 17,
    kQorStateInLobby = 18,
    kQorStateValidatingNetwork = 19,
    kQorStatePrivilegePrompt = 20,
    kQorStateLoginScreen = 22,
    kQorStateUnknownError = 1000,
    kQorStateInvalidData = 1001,
    kQorStatePortError = 1002,
    kQorStatePrimaryUserInvalid = 1003,
    kQorStateUpdateRequired = 1004,
    kQorStateInviteUnassignedEarly = 1006,
    kQorStateLobbyCreateFailed = 2000,
    kQorStateJoinErrorInternal = 2001,
    kQorStateJoinErrorInvalidLobby = 2002,
    kQorStateJoinErrorLocked = 2003,
    kQorStateJoinErrorFull = 2004,
    kQorStateSystemNetworkError = 2005,
    kQorStateUserRestricted = 2006,
    kQorStateSecondaryUserInvalid = 2012,
    kQorStateInviteUnassigned = 2015,
    kQorStateLoginUnreachable = 2016,
    kQorStateLoginLost = 2017,
    kQorStateMatchmakerUnavailable = 2018,
};

// True for 1000-1999.
constexpr bool IsHardErrorState(i32 state)
{
    return state >= 1000 && state <= 1999;
}

// Localisation key of the status text of state; "" for the login screen, null where the text is written by
// someone else (2006) or the state's entry replaces it (2016) or the state shows no status (0, 4, 5, 7, 10-12, 18).
const char* GetStatusKey(i32 state);

// Presence name of state; gameType is the running match's game type (null: no match client) and only counts in
// state 18 with a lobby screen.
const char* GetPresenceName(i32 state, bool hasLobbyScreen, const char* gameType);

// The scripts' "user_status": 0 below 4; in 4-21: 1 without lobby screen (lobbyScreenState < 0), with one 3 in
// its state 3, 2 in another state below 5, -2 from 5 up; -1 for 22-1999; -2 from 2000.
i32 GetUserStatus(i32 state, i32 lobbyScreenState);

// The state a join-session failure reason leads to: 1 invalid lobby, 3 locked, 4 full, anything else internal.
i32 JoinFailureState(u8 reason);
} // namespace NZyrEngine
