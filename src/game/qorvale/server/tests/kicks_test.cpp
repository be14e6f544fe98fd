// Kicks of loose objects: the object's or the default settings, the closing-speed thresholds and the weight
// between them (equal thresholds: all or nothing), the new velocity's three parts and the message.
#include "game/qorvale/server/rules/kicks.h"
#include "game/qorvale/server/tests/rules_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
class CKickTest : public CRulesTest
{
protected:
    std::string CommonExtra() const override
    {
        return R"("assets": {
                "default": {"kick": {"enabled": true, "threshold": [2.0, 6.0], "fwd": 1.0, "up": 2.0, "out": 3.0}},
                "t_off": {"kick": {"enabled": false}},
                "t_eq": {"kick": {"threshold": [4.0, 4.0]}}},)";
    }
    void SetUp() override
    {
        CRulesTest::SetUp();
        watcher->Listen("SQorEntityKick");
    }
};

TEST_F(CKickTest, TheClosingSpeedWeighsTheKick)
{
    struct SCase
    {
        const char* asset;
        f32 speed;
        bool kicked;
        CVector3 velocity;
    };
    const SCase cases[] = {
        {"t_off", 10.0f, false, {}},             // disabled for this object
        {"t_any", 1.0f, false, {}},              // below threshold[0]
        {"t_any", 2.0f, true, {0.0f, 0.0f, 0.0f}}, // at threshold[0]: W 0 stops it
        {"t_any", 4.0f, true, {2.0f, 1.0f, 0.0f}}, // halfway: out 3 + fwd 1 along x, up 2, all halved
        {"t_any", 10.0f, true, {4.0f, 2.0f, 0.0f}},
        {"t_eq", 4.0f, true, {0.0f, 0.0f, 0.0f}},  // equal thresholds: nothing at the threshold
        {"t_eq", 4.5f, true, {4.0f, 2.0f, 0.0f}},  // and everything above it
    };
    f32 x = 0.0f;
    for (const SCase& c : cases)
    {
        SQorEntity* object = Make("actor|npc", {x, 0.0f, 0.0f});
        SQorEntity* kicker = Make("actor|player", {x - 1.5f, 0.0f, 0.0f});
        x += 10.0f;
        const CVector3 drift = {0.0f, 0.0f, 1.0f};
        Body(object)->AddLinearVelocity(drift, true);
        Body(object)->previousLinearVelocity = {0.0f, 0.0f, 0.0f};
        Body(kicker)->previousLinearVelocity = {c.speed, 0.0f, 0.0f};
        const size_t before = Received("SQorEntityKick").size();
        KickLooseObject(server, c.asset, Body(object), Body(kicker));
        const CVector3 v = Body(object)->linearVelocity;
        const CVector3 expected = c.kicked ? c.velocity : drift;
        EXPECT_NEAR(v.x, expected.x, 1e-4f) << c.asset << " " << c.speed;
        EXPECT_NEAR(v.y, expected.y, 1e-4f) << c.asset << " " << c.speed;
        EXPECT_NEAR(v.z, expected.z, 1e-4f) << c.asset << " " << c.speed;
        const auto kicks = Received("SQorEntityKick");
        ASSERT_EQ(kicks.size(), before + (c.kicked ? 1u : 0u)) << c.asset << " " << c.speed;
        if (!c.kicked)
            continue;
        const auto& message = kicks.back().bytes;
        ASSERT_EQ(message.size(), 28u);
        EXPECT_NEAR(ReadAt<f32>(message, 0), c.velocity.x, 1e-4f);
        EXPECT_NEAR(ReadAt<f32>(message, 4), c.velocity.y, 1e-4f);
        EXPECT_EQ(ReadAt<u64>(message, 12), kicker->id);
        EXPECT_EQ(ReadAt<u64>(message, 20), object->id);
    }
}
} // namespace
