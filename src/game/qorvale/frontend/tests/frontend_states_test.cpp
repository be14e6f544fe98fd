/*
 * Pins down the tables that turn a front end state number into a status key, a presence name and a
 * user status, and a join failure reason into a state. The functions take plain values and keep
 * nothing between calls, so each row stands alone. The rows also cover the fallbacks for numbers
 * and names that have no entry of their own.
 */
#include "game/qorvale/frontend/frontend_states.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;

TEST(FrontendStates, StatusKeys)
{
    struct SCase
    {
        i32 state;
        const char* key;
    };
    // State 22 gives an empty string, which is not the same as the null of states without a
    // status. 21 and 1500 show the fallback key.
    const SCase cases[] = {
        {2, "establish_connections"},      {3, "user_login_pending"},        {13, "user_registering_lobby"},
        {14, "user_creating_lobby_session"}, {16, "user_joining_lobby_session"}, {19, "user_system_network_validating"},
        {22, ""},                          {1000, "user_unknown_error"},      {1001, "user_invalid_data"},
        {1002, "user_port_error"},         {1006, "invite_user_unassigned"},  {2001, "lobby_join_error_internal"},
        {2004, "lobby_join_error_lobby_full"}, {2015, "invite_user_unassigned"}, {2017, "user_service_connection_lost"},
        {2018, "user_matchmaker_unavailable"}, {21, "user_processing"},       {1500, "user_processing"},
    };
    for (const SCase& c : cases)
    {
        const char* key = GetStatusKey(c.state);
        ASSERT_NE(key, nullptr) << c.state;
        EXPECT_STREQ(key, c.key) << c.state;
    }
    // The caller writes 2006's text; 2016 turns into a notice; screens with their own menu show no status.
    for (i32 state : {0, 4, 11, 12, 18, 2006, 2016})
        EXPECT_EQ(GetStatusKey(state), nullptr) << state;
}

TEST(FrontendStates, PresenceNames)
{
    for (i32 state : {6, 9, 10})
        EXPECT_STREQ(GetPresenceName(state, false, nullptr), "InLab");
    EXPECT_STREQ(GetPresenceName(4, false, nullptr), "InMenu");
    // Without the second argument set, a game mode alone doesn't lift state 18 out of the menu.
    EXPECT_STREQ(GetPresenceName(18, false, "deathmatch"), "InMenu");
    EXPECT_STREQ(GetPresenceName(18, true, nullptr), "InLobby");
    EXPECT_STREQ(GetPresenceName(18, true, "deathmatch"), "InDeathmatch");
    EXPECT_STREQ(GetPresenceName(18, true, "team_deathmatch"), "InTeamDeathmatch");
    EXPECT_STREQ(GetPresenceName(18, true, "form_ball"), "InFormBall");
    // An unknown mode reads the same as no mode.
    EXPECT_STREQ(GetPresenceName(18, true, "race"), "InLobby");
}

TEST(FrontendStates, UserStatus)
{
    struct SCase
    {
        i32 state;
        i32 lobbyScreen;
        i32 status;
    };
    // The lobby screen counts in state 18, where 3 gives 3, 0 and 4 give 2, and 5 gives -2; states
    // 3 and 2018 keep their status with screen 3. Between 1999 and 2000 the status drops from -1
    // to -2.
    const SCase cases[] = {
        {0, -1, 0},  {3, 3, 0},     {4, -1, 1},   {18, 3, 3},   {18, 0, 2},     {18, 4, 2},   {18, 5, -2},
        {21, -1, 1}, {22, -1, -1},  {1999, -1, -1}, {2000, -1, -2}, {2018, 3, -2},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(GetUserStatus(c.state, c.lobbyScreen), c.status) << c.state << " " << c.lobbyScreen;
}

TEST(FrontendStates, JoinFailureReasons)
{
    EXPECT_EQ(JoinFailureState(1), 2002);
    EXPECT_EQ(JoinFailureState(2), 2001);
    EXPECT_EQ(JoinFailureState(3), 2003);
    EXPECT_EQ(JoinFailureState(4), 2004);
    // Reasons without a state of their own, such as 0 and 255, end up at 2001 like reason 2.
    EXPECT_EQ(JoinFailureState(0), 2001);
    EXPECT_EQ(JoinFailureState(255), 2001);
}
