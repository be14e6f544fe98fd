// The ball's step: with no spawn entries "The Ball" appears at the level's centre at rest and is activated; with one
// it is launched from the entry and waits out the spawn delay out of the world; its speed is held to the limit of
// its age; the recent touches age out in order.
#include "game/qorvale/server/players/ball_step.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Drives StepBall on a live test server and checks the ball entity, its body, the messages a
// watcher receives and the slot array after each step. The fixture ties three things together: a
// zero respawn delay so that a ball is made on the first step, a game type whose settings give the
// spawn delay, and a map data object in which a test may write spawn entries. Tests fill that
// object before the first step, because the ball is made and launched there.
class CBallStepTest : public CActionTest
{
protected:
    // The game type's key has letters (a key of digits alone would read as an array index).
    std::string CommonExtra() const override
    {
        return R"("game_type": {"abcdef0123456789": {"spawn_delay": 0.5}},)";
    }
    void SetUp() override
    {
        CActionTest::SetUp();
        SetQorGameData(&data);
        watcher->Listen("SQorBallActivate");
        server->ballRespawnDelay = 0.0f;
        // The value must equal the hexadecimal key in CommonExtra, or the 0.5 second spawn_delay
        // would not be found under this game type.
        server->match.gameType = CSymbol64(0xabcdef0123456789ull);
    }
    void TearDown() override
    {
        // The global pointer refers to a member of this fixture, so it is cleared before the
        // fixture is destroyed.
        SetQorGameData(nullptr);
        CActionTest::TearDown();
    }
    std::string List() const
    {
        char list[128];
        // The platform's symbol is printed in decimal after a '#'; the tests append an index and a
        // field to this path, as in "[0]|speed[1]".
        std::snprintf(list, sizeof(list), "platforms|#%llu|ballspawn",
                      static_cast<unsigned long long>(server->match.platform.Value()));
        return list;
    }
    CMapGameData data;
};

TEST_F(CBallStepTest, WithoutSpawnEntriesTheBallAppearsAtTheCentreAtRest)
{
    StepBall(*server, 1.0f / 60.0f);
    SQorEntity* ball = server->FindEntity(server->ballId);
    ASSERT_NE(ball, nullptr);
    EXPECT_STREQ(ball->category, "actor|npc|ball");
    CPhBody* body = Body(ball);
    body->UpdateLinearVelocity();
    EXPECT_NEAR(Length(body->linearVelocity), 0.0f, 1e-6);
    EXPECT_NEAR(Length(body->centre), 0.0f, 1.0f) << "the cube about the centre";
    EXPECT_EQ(Received("SQorBallActivate").size(), 1u);
    StepBall(*server, 1.0f / 60.0f);
    EXPECT_EQ(server->FindEntity(server->ballId), ball) << "one ball";
    EXPECT_EQ(Received("SQorBallActivate").size(), 1u);
}

TEST_F(CBallStepTest, ALaunchedBallWaitsOutItsSpawnDelayOutOfTheWorld)
{
    const std::string list = List();
    data.lengths[list] = 1;
    for (u32 i = 0; i < 3; ++i)
        data.reals[list + "[0]|position[" + std::to_string(i) + "]"] = i == 1 ? 4.0 : 0.0;
    data.reals[list + "[0]|direction[2]"] = 1.0;
    // Both speed values are 3, so the expected velocity is 3 whichever of them is used.
    data.reals[list + "[0]|speed[0]"] = 3.0;
    data.reals[list + "[0]|speed[1]"] = 3.0;
    StepBall(*server, 1.0f / 60.0f);
    SQorEntity* ball = server->FindEntity(server->ballId);
    ASSERT_NE(ball, nullptr);
    CPhBody* body = Body(ball);
    body->UpdateLinearVelocity();
    EXPECT_NEAR(body->linearVelocity.z, 3.0f, 1e-4) << "launched along the entry's direction";
    EXPECT_NEAR(body->centre.y, 4.0f, 1.0f);
    EXPECT_TRUE(Received("SQorBallActivate").empty()) << "waits out the spawn delay";
    EXPECT_TRUE(server->ballWaiting);
    // 40 steps of 1/60 s make about 0.67 s, past the 0.5 s delay, which 30 steps would only just
    // reach.
    for (int i = 0; i < 40; ++i)
        StepBall(*server, 1.0f / 60.0f);
    EXPECT_EQ(Received("SQorBallActivate").size(), 1u);
    EXPECT_FALSE(server->ballWaiting);
}

TEST_F(CBallStepTest, TheSpeedLimitFollowsTheBallsAge)
{
    // The array reads as age, speed, age, speed: 10 up to age 1, 4 from age 3 and a straight line
    // between. At age 2, half way, that gives 10 - 6 x 0.5 = 7.
    const f32 limits[4] = {1.0f, 10.0f, 3.0f, 4.0f};
    struct SCase
    {
        f32 age;
        f32 limit;
    };
    for (const SCase& c : {SCase{0.0f, 10.0f}, SCase{1.0f, 10.0f}, SCase{2.0f, 7.0f}, SCase{3.0f, 4.0f},
                           SCase{9.0f, 4.0f}})
        EXPECT_FLOAT_EQ(BallSpeedLimit(c.age, limits), c.limit) << c.age;
    const f32 equal[4] = {2.0f, 10.0f, 2.0f, 4.0f};
    EXPECT_FLOAT_EQ(BallSpeedLimit(2.0f, equal), 10.0f);
    EXPECT_FLOAT_EQ(BallSpeedLimit(2.5f, equal), 4.0f) << "equal ages: a step, never NaN";
}

TEST_F(CBallStepTest, RecentTouchesAgeOutInOrder)
{
    // An endless respawn delay keeps a new ball out of this test, which is about the slots alone.
    server->ballRespawnDelay = SQorEntity::kInfinity;
    // After a step of 0.02 the times 0.01 and 0.005 have run out, while 1.0 and 2.0 remain.
    // Entries 1 and 3 therefore close up into places 0 and 1, and the freed places read 0x88.
    const f32 lefts[4] = {0.01f, 1.0f, 0.005f, 2.0f};
    for (u32 i = 0; i < 4; ++i)
    {
        server->ballSlots[i].word = i;
        std::memcpy(server->ballSlots[i].bytes + 12, &lefts[i], 4);
    }
    StepBall(*server, 0.02f);
    EXPECT_EQ(server->ballSlots[0].word, 1u);
    EXPECT_EQ(server->ballSlots[1].word, 3u);
    EXPECT_EQ(server->ballSlots[2].word, 0x88u);
    EXPECT_EQ(server->ballSlots[3].word, 0x88u);
}
} // namespace
