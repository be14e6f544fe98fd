/*
 * Maps the front end's numeric state to what other parts show or act on: a status text key, a
 * presence name, a number for the scripts and, in reverse, a state for a failed join. The
 * functions are pure lookups: they keep no state and return string literals or null, so callers
 * never free a result. A new state needs a look at each of them, because values not listed fall
 * into a default or a numeric range.
 */
#include "game/qorvale/frontend/frontend_states.h"

#include <cstring>

namespace NZyrEngine
{
const char* GetStatusKey(i32 state)
{
    switch (state)
    {
    case kQorStateStartNetwork: return "establish_connections";
    case kQorStateLoginPending: return "user_login_pending";
    case kQorStateLab:
    case kQorStateCredits:
    case kQorStatePrivilegePrompt: return "user_processing";
    case kQorStateLoadingReplay: return "user_loading_replay";
    case kQorStateRegisteringLobby: return "user_registering_lobby";
    case kQorStateCreatingSession: return "user_creating_lobby_session";
    case kQorStateFindingSession: return "user_finding_lobby_session";
    case kQorStateJoiningSession: return "user_joining_lobby_session";
    case kQorStateJoiningLobby: return "user_joining_lobby";
    case kQorStateValidatingNetwork: return "user_system_network_validating";
    case kQorStateLoginScreen: return "";
    case kQorStateUnknownError: return "user_unknown_error";
    case kQorStateInvalidData: return "user_invalid_data";
    case kQorStatePortError: return "user_port_error";
    case kQorStatePrimaryUserInvalid: return "primary_user_invalid";
    case kQorStateUpdateRequired: return "update_required";
    // Both states share one text but differ in weight: 1006 lies in the hard error range, 2015
    // among the notices.
    case kQorStateInviteUnassignedEarly:
    case kQorStateInviteUnassigned: return "invite_user_unassigned";
    case kQorStateLobbyCreateFailed: return "user_lobby_create_failed";
    case kQorStateJoinErrorInternal: return "lobby_join_error_internal";
    case kQorStateJoinErrorInvalidLobby: return "lobby_join_error_invalid_lobby";
    case kQorStateJoinErrorLocked: return "lobby_join_error_lobby_locked";
    case kQorStateJoinErrorFull: return "lobby_join_error_lobby_full";
    case kQorStateSystemNetworkError: return "user_system_network_error";
    case kQorStateSecondaryUserInvalid: return "user_invalid";
    case kQorStateLoginLost: return "user_service_connection_lost";
    case kQorStateMatchmakerUnavailable: return "user_matchmaker_unavailable";
    case kQorStateTitle:
    case kQorStateMainMenu:
    case kQorStateLicence:
    case kQorStateReplayBrowser:
    case kQorStateLearn:
    case kQorStateLobbyFind:
    case kQorStateLobbyBrowser:
    case kQorStateInLobby:
    case kQorStateUserRestricted:
    // Null is distinct from the login screen's empty string, so a caller must test for it before
    // using the key as text.
    case kQorStateLoginUnreachable: return nullptr;
    // Values without a case of their own, such as 21, show the general processing text.
    default: return "user_processing";
    }
}

const char* GetPresenceName(i32 state, bool hasLobbyScreen, const char* gameType)
{
    // Tested first, so these states report the lab whatever the lobby screen or game type.
    if (state == kQorStateLab || state == kQorStateCredits || state == kQorStateLearn)
        return "InLab";
    if (state != kQorStateInLobby || !hasLobbyScreen)
        return "InMenu";
    // strcmp must not be given null, which is what arrives without a match client. A null or
    // unlisted game type falls through to "InLobby"; the comparison is exact, including case.
    if (gameType != nullptr)
    {
        if (std::strcmp(gameType, "deathmatch") == 0)
            return "InDeathmatch";
        if (std::strcmp(gameType, "team_deathmatch") == 0)
            return "InTeamDeathmatch";
        if (std::strcmp(gameType, "form_ball") == 0)
            return "InFormBall";
    }
    return "InLobby";
}

i32 GetUserStatus(i32 state, i32 lobbyScreenState)
{
    // The tests run in ascending order and each relies on the ones before it. Negative states also
    // end here with 0.
    if (state < kQorStateMainMenu)
        return 0;
    if (state <= 21)
    {
        if (lobbyScreenState < 0)
            return 1;
        if (lobbyScreenState == 3)
            return 3;
        // In state 18, screen state 4 gives 2 and screen state 5 gives -2; screen state 3 has
        // already returned above.
        return lobbyScreenState < 5 ? 2 : -2;
    }
    // The login screen, 22, lies past the range above and so reports -1 like the hard errors.
    return state < 2000 ? -1 : -2;
}

i32 JoinFailureState(u8 reason)
{
    switch (reason)
    {
    case 1: return kQorStateJoinErrorInvalidLobby;
    case 3: return kQorStateJoinErrorLocked;
    case 4: return kQorStateJoinErrorFull;
    // Reasons 0, 2 and anything above 4 end here, so an unknown byte from the wire still leads to
    // a defined state.
    default: return kQorStateJoinErrorInternal;
    }
}
} // namespace NZyrEngine
