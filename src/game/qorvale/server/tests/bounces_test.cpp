// Configured bounces: the approach threshold, the blend weight between the thresholds (equal ones: all or
// nothing), the target's parts and the message.
#include "game/qorvale/server/rules/bounces.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr const char* kObjects = R"({
    "blend": {"bounce": {"threshold": [1.0, 5.0], "cur_pct": 0.5, "fwd_pct": 1.0, "fwd": [0.0, 10.0],
                         "nrm_pct": 1.0, "nrm": [0.0, 10.0]}},
    "lifted": {"bounce": {"threshold": [1.0, 5.0], "cur_pct": 0.5, "fwd_pct": 1.0, "fwd": [0.0, 10.0],
                          "nrm_pct": 1.0, "nrm": [0.0, 10.0], "up": 2.0}},
    "high": {"bounce": {"threshold": [5.0, 6.0], "nrm_pct": 1.0, "nrm": [0.0, 10.0]}},
    "edge": {"bounce": {"threshold": [4.0, 4.0], "nrm_pct": 1.0, "nrm": [0.0, 10.0]}},
    "over": {"bounce": {"threshold": [3.0, 3.0], "cur_pct": 0.5, "fwd_pct": 1.0, "fwd": [0.0, 10.0],
                        "nrm_pct": 1.0, "nrm": [0.0, 10.0]}},
    "capped": {"bounce": {"threshold": [1.0, 2.0], "fwd_pct": 1.0, "fwd": [5.0, 10.0], "nrm_pct": 1.0,
                          "nrm": [0.0, 2.0]}}
})";

class CBounceTest : public CRulesTest
{
protected:
    void SetUp() override
    {
        CRulesTest::SetUp();
        watcher->Listen("SQorEntityBounce");
        ASSERT_EQ(objects.ParseText(kObjects, std::strlen(kObjects)), kOk);
        ASSERT_EQ(objects.BuildCache(), kOk);
    }
    CJson objects;
};

TEST_F(CBounceTest, TheApproachSpeedWeighsTheBounce)
{
    struct SCase
    {
        const char* prefix;
        bool sent;
        CVector3 change;
    };
    // Before the contact (3, -4, 0), now (3, 0.5, 0), off a floor: h 4, slide (3, 0, 0).
    const SCase cases[] = {
        {"blend", true, {1.125f, 2.8125f, 0.0f}},  // W 0.75 toward (4.5, 4.25, 0)
        {"lifted", true, {1.125f, 4.3125f, 0.0f}}, // the same with 2 up
        {"high", false, {0.0f, 0.0f, 0.0f}},       // h below threshold[0]: nothing at all
        {"edge", true, {0.0f, 0.0f, 0.0f}},        // equal thresholds, N not above them: none of it
        {"over", true, {1.5f, 3.75f, 0.0f}},       // equal thresholds, N above them: all of it
        {"capped", true, {2.0f, 1.5f, 0.0f}},      // slide raised to fwd[0] 5, normal cut to nrm[1] 2
    };
    f32 x = 0.0f;
    for (const SCase& c : cases)
    {
        SQorEntity* ball = Make("actor|npc|ball", {x, 0.0f, 0.0f});
        x += 5.0f;
        CPhBody* body = Body(ball);
        body->AddLinearVelocity({3.0f, 0.5f, 0.0f}, false);
        body->previousLinearVelocity = {3.0f, -4.0f, 0.0f};
        const size_t before = Received("SQorEntityBounce").size();
        const CVector3 point = {x, -0.5f, 0.0f};
        const CVector3 change = BounceEntity(server, ball, objects, CSymbol64(CSymbol64::HashString(c.prefix)),
                                             point, {0.0f, 1.0f, 0.0f});
        EXPECT_NEAR(change.x, c.change.x, 1e-4f) << c.prefix;
        EXPECT_NEAR(change.y, c.change.y, 1e-4f) << c.prefix;
        EXPECT_NEAR(body->linearVelocity.y, 0.5f + c.change.y, 1e-4f) << c.prefix;
        const auto bounces = Received("SQorEntityBounce");
        ASSERT_EQ(bounces.size(), before + (c.sent ? 1u : 0u)) << c.prefix;
        if (!c.sent)
            continue;
        ASSERT_EQ(bounces.back().bytes.size(), 44u);
        EXPECT_EQ(ReadAt<u64>(bounces.back().bytes, 0), ball->id);
        EXPECT_FLOAT_EQ(ReadAt<f32>(bounces.back().bytes, 8), point.x);
        EXPECT_FLOAT_EQ(ReadAt<f32>(bounces.back().bytes, 24), 1.0f);
        EXPECT_NEAR(ReadAt<f32>(bounces.back().bytes, 36), c.change.y, 1e-4f);
    }
}
} // namespace
