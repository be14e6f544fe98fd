/*
 * Exercises the rules for several players on one machine: when a button press may add a player,
 * which device may change hands, how pad changes follow from two scans, and when a sign-in counts
 * as a guest. Bindings are keyed by player number, so the order of AddUser, Bind and RemoveUser
 * decides whose slot is whose.
 */
#include "game/qorvale/frontend/local_players.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

TEST(JoinByButton, Conditions)
{
    struct SCase
    {
        SQorJoinContext context;
        bool join;
        const char* why;
    };
    // Each refused row varies the accepted {4, false, 1, 1, false} in one respect, so a failure
    // points to one condition; the fifth player row raises both counts together.
    const SCase cases[] = {
        {{4, false, 1, 1, false}, true, "main menu"},
        {{7, false, 1, 1, false}, true, "replay browser"},
        {{12, false, 3, 3, false}, true, "lobby browser with three players"},
        {{11, false, 1, 1, false}, false, "lobby find"},
        {{4, false, 4, 4, false}, false, "a fifth player"},
        {{4, false, 1, 8, false}, false, "party of 8 with guests"},
        {{4, true, 1, 1, false}, false, "lobby screen"},
        {{4, false, 1, 1, true}, false, "split screen disabled"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CanJoinByButton(c.context), c.join) << c.why;
}

TEST(DeviceBindings, APadAlonePlayerCannotGiveItsPadAway)
{
    CQorDeviceBindings bindings;
    bindings.AddUser();
    bindings.GiveKeyboardAndMouse(0);
    bindings.Bind(0, 0, true);
    bindings.AddUser();
    bindings.Bind(1, 1, true);

    EXPECT_TRUE(bindings.CanDeviceJoin(2)) << "an unbound pad";
    EXPECT_FALSE(bindings.CanDeviceJoin(1)) << "the pad is all player 1 has";
    EXPECT_TRUE(bindings.CanDeviceJoin(0)) << "player 0 keeps keyboard and mouse";

    // Player 0 hands its pad to a new player.
    bindings.Unbind(bindings.UserOfSlot(0), 0);
    // The new player is appended and gets number 2, the number the next Bind uses.
    bindings.AddUser();
    bindings.Bind(2, 0, true);
    EXPECT_EQ(bindings.UserOfSlot(0), 2);
    EXPECT_EQ(bindings.DevicesOf(0).size(), 2u);

    // Removal shifts the later players down by one: slot 1 goes from player 1 to 0, and slot 0
    // from player 2 to 1.
    bindings.RemoveUser(0);
    EXPECT_EQ(bindings.UserOfSlot(0), 1) << "bindings follow the renumbered players";
    EXPECT_EQ(bindings.UserOfSlot(1), 0);
}

TEST(DeviceBindings, TwoPadsLeaveInputBehind)
{
    CQorDeviceBindings bindings;
    bindings.AddUser();
    bindings.Bind(0, 0, true);
    bindings.Bind(0, 3, true);
    EXPECT_TRUE(bindings.CanDeviceJoin(3));
    // With slot 3 gone, slot 0 is the last input of player 0 and may no longer leave.
    bindings.Unbind(0, 3);
    EXPECT_FALSE(bindings.CanDeviceJoin(0));
    bindings.Bind(0, 5, false);
    EXPECT_EQ(bindings.UserOfSlot(5), -1) << "a disconnected pad is not bound";
}

TEST(PadScanner, ReportsChangesBetweenScansOnly)
{
    CQorPadScanner scanner;
    SQorPadState slots[kQorGamepadSlots] = {};
    slots[0] = {11, true};
    slots[2] = {12, true};
    SQorPadChanges changes = scanner.Scan(slots);
    EXPECT_EQ(changes.connected, (std::vector<i32>{0, 2}));
    EXPECT_TRUE(changes.disconnected.empty());

    // Pad 0 went and came back before the next scan: nothing to report.
    changes = scanner.Scan(slots);
    EXPECT_TRUE(changes.connected.empty());
    EXPECT_TRUE(changes.disconnected.empty());

    slots[2].connected = false;
    slots[4] = {13, true};
    changes = scanner.Scan(slots);
    EXPECT_EQ(changes.connected, (std::vector<i32>{4}));
    EXPECT_EQ(changes.disconnected, (std::vector<i32>{2}));
    EXPECT_EQ(scanner.GetKnown(2), 0u);
}

TEST(GuestSignIn, DemoSecondariesAreGuests)
{
    constexpr u64 kKind = 7;
    constexpr u64 kGuest = 8;
    // For the demo provider kind the last argument decides. The guest bit overrides it: 4 | 8 = 12
    // is a guest even with true.
    EXPECT_TRUE(SignsInAsGuest(kQorDemoProviderKind, kKind, kGuest, false));
    EXPECT_FALSE(SignsInAsGuest(kQorDemoProviderKind, kKind, kGuest, true));
    EXPECT_FALSE(SignsInAsGuest(4, kKind, kGuest, false));
    EXPECT_TRUE(SignsInAsGuest(4 | kGuest, kKind, kGuest, true));
}
