// Powers: equipping, use, recharge and the end of the last charge, the speed ramps, the use checks, the pick-up
// collision bit, launched bombs and the shotgun's cone.
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/dop18.h"

#include <cmath>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Exercises the server's power code for one player seated in slot 0, with times and charges small
// enough to work out by hand. EquipPower fills the player's slot, UpdatePower takes a time step
// and a use request, and UsePower asks for a use directly; the tests then read the slot, the
// player's flags and the messages the watcher caught. The launch tests skip the slot: they write
// an aim into the latest input and call SpawnBomb or FireShotgunCone themselves.
constexpr const char* kPowers = R"({
    "cloak": {"duration": 1.0, "recharge": 2.0, "charges": 1},
    "magnet": {"duration": 0.5, "recharge": 2.0, "charges": 2},
    "speed": {"duration": 3.0, "charges": 1, "ramp_in": 0.5, "ramp_out": 0.5},
    "megabomb": {"charges": 1, "entity": "bomb", "movement": {"velocity": 5.0, "acceleration": 2.0}},
    "shotgun": {"charges": 1, "nearclip": 1.0, "farclip": 4.0, "angle": 0.0}
})";

class CPowerTest : public CActionTest
{
protected:
    const char* Powers() const override { return kPowers; }
    void SetUp() override
    {
        CActionTest::SetUp();
        for (const char* name : {"SQorPowerEquipped", "SQorUsePower", "SQorSetAccel"})
            watcher->Listen(name);
        player = Seat(0, 1, "{}", {3, 0, 0});
    }
    SQorPowerState& Slot() { return player->powerSlot; }
    SQorPlayerRecord* player = nullptr;
};

TEST_F(CPowerTest, EquippingTheEmptySymbolClearsTheSlotSilently)
{
    server->EquipPower(0, Sym("cloak"));
    ASSERT_TRUE(Slot().HasPower());
    server->EquipPower(0, CSymbol64());
    EXPECT_FALSE(Slot().HasPower());
    server->EquipPower(0, Sym("no such power"));
    EXPECT_FALSE(Slot().HasPower());
    const std::vector<CTestPeer::SMessage> equipped = Received("SQorPowerEquipped");
    ASSERT_EQ(equipped.size(), 1u);
    ASSERT_EQ(equipped[0].bytes.size(), 16u);
    EXPECT_EQ(At<u64>(equipped[0].bytes, 8), Sym("cloak").Value());
}

TEST_F(CPowerTest, TheLastChargeEmptiesTheSlotWhenItsActiveTimeEnds)
{
    server->EquipPower(0, Sym("cloak"));
    // The step of the call that starts the power is not charged to its duration. The 0.6 below
    // leaves 0.4 of 1.0; counting this 0.1 as well would leave 0.3.
    server->UpdatePower(0, 0.1f, true);
    EXPECT_NE(player->flags & SQorPlayerRecord::kCloaked, 0u);
    const std::vector<CTestPeer::SMessage> used = Received("SQorUsePower");
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(At<u32>(used[0].bytes, 0), 0u);
    EXPECT_EQ(At<u32>(used[0].bytes, 4), 1u);
    EXPECT_EQ(At<u64>(used[0].bytes, 8), Sym("cloak").Value());
    EXPECT_EQ(Stat(0, "PowerUse"), 1);
    server->UpdatePower(0, 0.6f, false);
    EXPECT_TRUE(Slot().HasPower());
    EXPECT_NEAR(QorPowerActiveFraction(Slot()), 0.4f, 1e-5f);
    // Takes 0.6 from the remaining 0.4, so the active time ends. No charge is left, so the slot
    // empties at once, although the cloak has a recharge of 2.0.
    server->UpdatePower(0, 0.6f, false);
    EXPECT_EQ(player->flags & SQorPlayerRecord::kCloaked, 0u);
    EXPECT_FALSE(Slot().HasPower());
}

TEST_F(CPowerTest, RechargeCountsOnlyWhileInactiveAndBlocksUse)
{
    server->EquipPower(0, Sym("magnet"));
    server->UpdatePower(0, 0.0f, true);
    EXPECT_NE(player->flags & SQorPlayerRecord::kMagnet, 0u);
    server->UpdatePower(0, 0.6f, true); // the active half second ends; the recharge has not started
    EXPECT_EQ(player->flags & SQorPlayerRecord::kMagnet, 0u);
    // The 0.1 by which the step overran the active time is not carried over, else this would be
    // 1.9.
    EXPECT_FLOAT_EQ(Slot().rechargeLeft, 2.0f);
    server->UpdatePower(0, 1.0f, true);
    EXPECT_EQ(Slot().chargesLeft, 1);
    EXPECT_EQ(server->UsePower(0), 0u);
    // This step brings the recharge to 0 and the same call honours the request, so the time is
    // counted down before the use is tried.
    server->UpdatePower(0, 1.0f, true);
    EXPECT_EQ(Slot().chargesLeft, 0);
    EXPECT_EQ(Received("SQorUsePower").size(), 2u);
}

TEST_F(CPowerTest, SpeedRampsInHoldsAndRampsOut)
{
    server->EquipPower(0, Sym("speed"));
    server->UpdatePower(0, 0.0f, true);
    // Summed, the steps reach 0.25, 1.25 and 2.75 of 3.0 seconds: 0.25 / 0.5 of the ramp in gives
    // 0.5, the middle holds 1, and the 0.25 left / 0.5 of the ramp out gives 0.5 again.
    const f32 steps[] = {0.25f, 1.0f, 1.5f};
    const f32 factors[] = {0.5f, 1.0f, 0.5f};
    for (u32 i = 0; i < 3; ++i)
    {
        server->UpdatePower(0, steps[i], false);
        EXPECT_NEAR(player->speedFactor, factors[i], 1e-5f) << i;
    }
    server->UpdatePower(0, 0.5f, false);
    EXPECT_EQ(player->speedFactor, 0.0f);
    EXPECT_FALSE(Slot().HasPower());
}

TEST_F(CPowerTest, PlayersThatCannotActDoNotUsePowers)
{
    server->EquipPower(0, Sym("cloak"));
    // Each obstacle is set alone and undone before the next, so a refusal has one cause. The
    // cloak's single charge must survive all three for the last use to succeed.
    player->carriedId = 12345;
    EXPECT_EQ(server->UsePower(0), 0u);
    player->carriedId = ~0ull;
    player->stunTime = 1.0f;
    EXPECT_EQ(server->UsePower(0), 0u);
    player->stunTime = 0.0f;
    player->flags |= SQorPlayerRecord::kOutOfPlay;
    EXPECT_EQ(server->UsePower(0), 0u);
    player->flags &= ~SQorPlayerRecord::kOutOfPlay;
    EXPECT_EQ(server->UsePower(0), 1u);
    EXPECT_EQ(Received("SQorUsePower").size(), 1u);
}

TEST_F(CPowerTest, ThePickupBitIsInclusionExclusiveOrActive)
{
    CPhBody* body = Body(server->FindEntity(player->entityId));
    constexpr u32 kPickup = 1u << 0;    // "collisiontypes|Pickup" is not configured: bit 0
    constexpr u32 kInclusion = 1u << 3; // the test configuration's Inclusion
    struct SCase
    {
        bool inclusion;
        bool active;
        bool pickup;
    };
    const SCase cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, true}};
    for (const SCase& c : cases)
    {
        // The second case leaves the cloak active while the third needs it inactive, so each case
        // starts from a cleared slot.
        server->ClearPower(0);
        server->EquipPower(0, Sym("cloak"));
        if (c.active)
            server->UpdatePower(0, 0.0f, true);
        // Overwrites the whole mask, which clears the pickup bit, so the bit seen afterwards comes
        // from the next update. That update has a step of 0 and uses up no active time.
        body->collisionMask = c.inclusion ? kInclusion : 0u;
        server->UpdatePower(0, 0.0f, false);
        EXPECT_EQ((body->collisionMask & kPickup) != 0, c.pickup) << c.inclusion << c.active;
    }
}

class CLaunchTest : public CPowerTest
{
protected:
    void Aim(const CVector3& origin, const CVector3& direction)
    {
        player->latestInput.Write<CVector3>(16, origin);
        player->latestInput.Write<CVector3>(28, direction);
    }
    // Where a cube made at position has its centre.
    CVector3 CentreAt(const CVector3& position)
    {
        SQorEntity* probe = Make("probe", position);
        const CVector3 centre = Body(probe)->centre;
        server->RemoveEntity(probe->id);
        return centre;
    }
};

TEST_F(CLaunchTest, AZeroAimLaunchesFromTheAimOrigin)
{
    // Without a direction there is no line along which to move the start towards the thrower, so
    // the bomb stays at the origin.
    Aim({0, 0, 20}, {0, 0, 0});
    SQorEntity* bomb = server->SpawnBomb(Sym("megabomb"), 0);
    ASSERT_NE(bomb, nullptr);
    EXPECT_STREQ(bomb->category, "actor|bomb|megabomb");
    EXPECT_LT(Length(Body(bomb)->centre - CentreAt({0, 0, 20})), 1e-4f);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::PowerRecoil), 1u);
}

TEST_F(CLaunchTest, AClearLaunchStartsOnTheAimLineNearestTheThrower)
{
    // The aim line is the z axis, entered at z = -10, while the player was seated at x = 3. Its
    // closest point to the player's centre has x = y = 0 and the centre's own z.
    Aim({0, 0, -10}, {0, 0, 1});
    SQorEntity* bomb = server->SpawnBomb(Sym("megabomb"), 0);
    ASSERT_NE(bomb, nullptr);
    const CVector3 nearest = {0, 0, Body(server->FindEntity(player->entityId))->centre.z};
    EXPECT_LT(Length(Body(bomb)->centre - CentreAt(nearest)), 1e-4f);
    EXPECT_LT(Length(Body(bomb)->ownGravity - CVector3{0, 0, 2}), 1e-5f);
    const std::vector<CTestPeer::SMessage> accel = Received("SQorSetAccel");
    ASSERT_EQ(accel.size(), 1u);
    ASSERT_EQ(accel[0].bytes.size(), 20u);
    EXPECT_EQ(At<u64>(accel[0].bytes, 0), bomb->id);
    EXPECT_EQ(At<f32>(accel[0].bytes, 16), 2.0f);
}

TEST_F(CLaunchTest, OfflineTheAccelerationIsSetButNotSent)
{
    server->flags |= CQorServer::kFlagOffline;
    Aim({0, 0, 20}, {0, 0, 1});
    SQorEntity* bomb = server->SpawnBomb(Sym("megabomb"), 0);
    ASSERT_NE(bomb, nullptr);
    EXPECT_NE(Body(bomb)->thirdFlags & CPhBody::kThirdOwnGravity, 0u);
    EXPECT_LT(Length(Body(bomb)->ownGravity - CVector3{0, 0, 2}), 1e-5f);
    EXPECT_TRUE(Received("SQorSetAccel").empty());
}

TEST_F(CLaunchTest, AZeroAngleConeQueriesBetweenItsTwoEndPoints)
{
    // With no angle the cone shrinks to its axis: from z = 3, the clips 1 and 4 give end points at
    // z = 4 and z = 7.
    const SPhDop18 volume = QorShotgunConeVolume({1, 2, 3}, {0, 0, 1}, 1.0f, 4.0f, 0.0f);
    SPhDop18 segment;
    segment.AddPoint({1, 2, 4});
    segment.AddPoint({1, 2, 7});
    for (u32 axis = 0; axis < SPhDop18::kAxes; ++axis)
    {
        EXPECT_FLOAT_EQ(volume.min[axis], segment.min[axis]) << axis;
        EXPECT_FLOAT_EQ(volume.max[axis], segment.max[axis]) << axis;
    }
    // A wider cone holds the far cap's rim.
    const SPhDop18 wide = QorShotgunConeVolume({0, 0, 0}, {0, 0, 1}, 1.0f, 4.0f, 1.5707964f);
    // The expected 3 equals (4 - 1) * tan(45 degrees), with 45 degrees as half of the full angle
    // pi / 2.
    EXPECT_NEAR(wide.max[0], 3.0f, 1e-4f);
}

TEST_F(CLaunchTest, APlayerWithoutABodyFiresNothing)
{
    Aim({0, 0, 20}, {0, 0, 1});
    // The player record stays, but its entity id no longer leads to a body. The aim is valid, so
    // the missing body alone stops both calls.
    server->RemoveEntity(player->entityId);
    EXPECT_EQ(server->FireShotgunCone(0), 0u);
    EXPECT_EQ(server->SpawnBomb(Sym("megabomb"), 0), nullptr);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::PowerRecoil), 0u);
}

TEST_F(CLaunchTest, TheShotgunStopsTheShootersHorizontalMotion)
{
    Aim({0, 0, 0}, {0, 0, 1});
    CPhBody* body = Body(server->FindEntity(player->entityId));
    // Adds to a body at rest, so x and z show the stop while y, the vertical part, must keep its
    // -2.
    body->AddLinearVelocity({3, -2, 4}, false);
    server->FireShotgunCone(0);
    EXPECT_LT(Length(body->linearVelocity - CVector3{0, -2, 0}), 1e-5f);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::PowerRecoil), 1u);
}
} // namespace
