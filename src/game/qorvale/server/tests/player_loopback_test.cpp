// The player mechanics over loopback: a peer's inputs, sent as a client sends them, reach the hosted server's step
// through its frame; held forward moves the player along its aim's forward axis in the state snapshots, a held
// then released charge launches, and the carry events and throw acknowledgements come back to the peer.
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/ph_body.h"

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr const char* kPlayerForm = R"({"nav": {"ground_accel": 40.0, "air_accel": 40.0, "speed": 100.0},
    "charge": {"buildup": {"time": 0.1}, "strong": {"boosttime": 0.3, "attacktime": 0.4, "speed": 10.0},
               "weak": {"boosttime": 0.3, "attacktime": 0.4, "speed": 10.0}},
    "grab": {"regrab_delay": 0.0}})";

class CPlayerLoopbackTest : public CActionTest
{
protected:
    void SetUp() override
    {
        CActionTest::SetUp();
        for (const char* name : {"SQorPlayerCarryEvent", "SQorThrowAck", "SQorGameStateUpdate"})
            watcher->Listen(name);
        player = Seat(0, 1, kPlayerForm, {0, 0, 0}, watcherId);
        // The player falls freely (no ground here): far from the level's kill height.
        server->killVolume[1] = -1000.0f;
        server->killVolume[2] = 10.0f;
        player->flags |= SQorPlayerRecord::kChargeReleased | SQorPlayerRecord::kChargeReady;
    }
    // Sends the peer's input (stick, buttons; aim forward +x, side -z, up +y) and runs a frame of the server.
    void Play(f32 forward, u64 buttons, u32 throwTime = 0)
    {
        SQorInputRecord input;
        input.Write<f32>(0, forward);
        const f32 frame[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
        for (u32 i = 0; i < 9; ++i)
            input.Write<f32>(28 + i * 4, frame[i]);
        input.SetFlags(buttons);
        input.Write<u32>(112, throwTime);
        watcher->SendInput(0, input);
        Frame();
    }
    CVector3 Centre()
    {
        CPhBody* body = Body(server->FindEntity(player->entityId));
        body->UpdateCentre();
        return body->centre;
    }
    SQorPlayerRecord* player = nullptr;
};

TEST_F(CPlayerLoopbackTest, HeldForwardMovesThePlayerAlongItsAimAndTheStateShowsTheStick)
{
    const CVector3 start = Centre();
    for (int i = 0; i < 30; ++i)
        Play(1.0f, 0);
    const CVector3 end = Centre();
    EXPECT_GT(end.x - start.x, 0.5f) << "moved along forward";
    EXPECT_LT(std::fabs(end.z - start.z), 0.05f);
    PumpFor(3);
    const std::vector<CTestPeer::SMessage> states = Received("SQorGameStateUpdate");
    ASSERT_FALSE(states.empty());
    i32 stick;
    std::memcpy(&stick, reinterpret_cast<const u8*>(server->match.playerStates[0].words) + 132, 4);
    EXPECT_EQ(stick, 127) << "the state reports the held stick";
}

TEST_F(CPlayerLoopbackTest, AChargeHeldThenReleasedLaunches)
{
    for (int i = 0; i < 10; ++i)
        Play(1.0f, SQorInputRecord::kFlagChargeControl);
    EXPECT_FALSE(player->charge.charging);
    EXPECT_EQ(player->charge.level, 63u);
    Play(1.0f, 0);
    Play(1.0f, 0); // the release reaches the server a frame after it is sent
    EXPECT_TRUE(player->charge.charging);
    EXPECT_EQ(Stat(0, "ChargeTotal"), 1);
}

TEST_F(CPlayerLoopbackTest, CarryEventsAndThrowAcknowledgementsReachThePeer)
{
    Play(0.0f, 1ull << 2); // a grab press in the air: an air grab that catches nothing
    Play(0.0f, 1ull << 2);
    PumpFor(3);
    const std::vector<CTestPeer::SMessage> carries = Received("SQorPlayerCarryEvent");
    ASSERT_FALSE(carries.empty());
    EXPECT_EQ(At<u16>(carries.back().bytes, 0) & 0xF, 1u);

    SQorEntity* crate = Make("object|crate", {0, 0, 3});
    player->carriedId = crate->id;
    Play(0.0f, 0);
    Play(0.0f, 1ull << 17, 42); // a toss released
    Play(0.0f, 1ull << 17, 42);
    PumpFor(3);
    const std::vector<CTestPeer::SMessage> acks = Received("SQorThrowAck");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(At<u32>(acks[0].bytes, 0), 42u);
    EXPECT_EQ(acks[0].bytes[4], 0x10u) << "slot 0, accepted";
    EXPECT_EQ(player->carriedId, ~0ull);
}
} // namespace
