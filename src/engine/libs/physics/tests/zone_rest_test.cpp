// Bodies come to rest on a fixed floor and on each other through the zone frame's own collision pipeline.
#include "physics/event_records.h"
#include "physics/ph_narrow_pipeline.h"
#include "physics/tests/zone_scene_test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Records the "collision", "contact" and "separated" deliveries in order.
class CZoneEventTest : public CZoneSceneTest
{
protected:
    struct SLogger
    {
        std::vector<std::string>* log;
        const char* name;
        static int Call(void** context, const void*)
        {
            const SLogger* self = static_cast<SLogger*>(*context);
            self->log->push_back(self->name);
            return 0;
        }
    };
    void SetUp() override
    {
        CZoneSceneTest::SetUp();
        ASSERT_NE(GetOrCreateEventDatabase<SPhCollisionEventRecord>(world), nullptr);
        ASSERT_NE(GetOrCreateEventDatabase<SPhSeparatedEventRecord>(world), nullptr);
        Subscribe(SPhCollisionEventRecord::kTypeSymbol, &loggers[0]);
        Subscribe(SPhCollisionEventRecord::kTypeSymbol, &loggers[1]);
        Subscribe(SPhSeparatedEventRecord::kTypeSymbol, &loggers[2]);
    }
    void Subscribe(CSymbol64 type, SLogger* logger)
    {
        i64 index = -1;
        ASSERT_EQ(SubscribePhysicsEvent(world, type, CSymbol64(CSymbol64::HashString(logger->name)),
                                        SPhEventCallable{logger, &SLogger::Call}, &index),
                  kOk);
    }
    // A box that reports against fixed and moving partners, struck above 1 m/s.
    u32 ReportingBox(f32 bottom)
    {
        const u32 box = Box(0.1f, bottom, 0.2f);
        CPhBody* body = Zone()->bodies.At(box);
        body->thirdFlags |= CPhBody::kThirdReportFixed | CPhBody::kThirdReportMoving;
        body->collisionThreshold = 1.0f;
        body->eventCooldownUs = 100000;
        return box;
    }
    // Steps until the box sleeps (at most limit steps); the log of the steps before it fell asleep.
    std::vector<std::string> UntilAsleep(u32 box, u32 limit)
    {
        for (u32 step = 0; step < limit && Zone()->bodies.At(box)->sleepStamp == 0; ++step)
            Frames(1, kStepUs);
        EXPECT_NE(Zone()->bodies.At(box)->sleepStamp, 0u);
        return log;
    }

    std::vector<std::string> log;
    SLogger loggers[3] = {{&log, "collision"}, {&log, "contact"}, {&log, "separated"}};
};

TEST_F(CZoneSceneTest, ZonesRunTheirOwnPipelines)
{
    CPhZone* zone = Zone();
    ASSERT_NE(zone->collisionPipelines[0], nullptr);
    ASSERT_NE(zone->collisionPipelines[1], nullptr);
    EXPECT_NE(zone->collisionPipelines[0], zone->collisionPipelines[1]);
}

TEST_F(CZoneSceneTest, ABoxDroppedOnAFloorRestsAndSleeps)
{
    for (u32 workers : {0u, 3u})
    {
        // No kernel: every job runs on the stepping thread.
        std::unique_ptr<CLayeredKernel> kernel;
        if (workers != 0)
        {
            kernel = std::make_unique<CLayeredKernel>(workers, 8);
            ASSERT_TRUE(kernel->ok);
        }
        const u32 floor = Floor();
        const u32 box = Box(0.2f, 1.0f, -0.3f);
        f32 deepest = 0.0f;
        u32 asleepAt = 0;
        for (u32 step = 1; step <= 180 && asleepAt == 0; ++step)
        {
            Frames(1, kStepUs);
            deepest = std::min(deepest, Lowest(box));
            const CPhBody* body = Zone()->bodies.At(box);
            if (body->sleepStamp != 0)
            {
                EXPECT_GT(body->restTimer, 1000000u);
                asleepAt = step;
            }
        }
        SCOPED_TRACE(workers);
        EXPECT_GT(deepest, -1e-4f);
        EXPECT_NE(asleepAt, 0u);
        EXPECT_LT(Lowest(box), 0.01f);
        Zone()->RemoveItemNow(EPhItemKind::Body, box);
        Zone()->RemoveItemNow(EPhItemKind::Body, floor);
    }
}
TEST_F(CZoneSceneTest, ABoxDroppedOnAnAwakeBoxLandsAndStaysOnIt)
{
    Floor();
    const u32 lower = Box(0.0f, 0.001f, 0.0f);
    const u32 upper = Box(0.1f, 1.5f, -0.2f);
    f32 deepest = 0.0f;
    // The upper box lands after about 20 steps; the lower one stays awake for a second.
    for (u32 step = 0; step < 50; ++step)
    {
        Frames(1, kStepUs);
        // The boxes stay level, so the upper box's lowest particle against the lower box's top tells the overlap.
        deepest = std::min(deepest, Lowest(upper) - Highest(lower));
        deepest = std::min(deepest, Lowest(lower));
    }
    EXPECT_GT(deepest, -1e-4f);
    EXPECT_NEAR(Lowest(upper), 1.001f, 0.001f);
    EXPECT_EQ(Zone()->failureDetections, 0u);
}

// The lower box falls asleep about a second after the upper one came to rest on it, while the upper one is still
// awake: the pass that pairs them wakes the lower box and steps it, so neither sinks, and both fall asleep.
TEST_F(CZoneSceneTest, ABoxDroppedOnARestingBoxRestsOnIt)
{
    Floor();
    const u32 lower = Box(0.0f, 0.001f, 0.0f);
    const u32 upper = Box(0.1f, 1.5f, -0.2f);
    f32 deepest = 0.0f;
    bool asleep = false;
    for (u32 step = 0; step < 360 && !asleep; ++step)
    {
        Frames(1, kStepUs);
        // The boxes stay level, so the upper box's lowest particle against the lower box's top tells the overlap.
        deepest = std::min(deepest, Lowest(upper) - Highest(lower));
        deepest = std::min(deepest, Lowest(lower));
        asleep = Zone()->bodies.At(upper)->sleepStamp != 0 && Zone()->bodies.At(lower)->sleepStamp != 0;
    }
    EXPECT_GT(deepest, -1e-4f);
    EXPECT_TRUE(asleep);
    EXPECT_NEAR(Lowest(upper), 1.0f, 0.01f);
}

TEST_F(CZoneEventTest, AHardLandingRaisesCollisionThenContactOnce)
{
    Floor();
    const u32 box = ReportingBox(1.0f);
    // Falling asleep leaves the contact untouched: one "separated" in that frame, then nothing.
    EXPECT_EQ(UntilAsleep(box, 240), (std::vector<std::string>{"collision", "contact", "separated"}));
    log.clear();
    Frames(3, kStepUs);
    EXPECT_TRUE(log.empty());
}

TEST_F(CZoneEventTest, ASoftLandingRaisesOnlyContact)
{
    Floor();
    const u32 box = ReportingBox(0.01f);
    EXPECT_EQ(UntilAsleep(box, 240), (std::vector<std::string>{"contact", "separated"}));
}

TEST_F(CZoneEventTest, LiftingABoxOffRaisesSeparatedOnce)
{
    Floor();
    const u32 box = ReportingBox(0.01f);
    Frames(20, kStepUs);
    ASSERT_EQ(log, (std::vector<std::string>{"contact"}));
    log.clear();
    CPhBody* body = Zone()->bodies.At(box);
    SPhPlacement place;
    place.transform.translation = {0.1f, 3.0f, 0.2f};
    body->Place(&desc, place, false);
    Frames(3, kStepUs);
    EXPECT_EQ(log, (std::vector<std::string>{"separated"}));
}

TEST(ContactEvaluationTest, OnlyRecordsWhoseParticlesMovedSinceTheLastIterationAreEvaluated)
{
    SPhContactRecord records[2] = {};
    struct SCase
    {
        u32 word;
        u32 stamps[2];
        bool linked[2];
        bool evaluated;
    };
    const SCase cases[] = {
        {0x80000005u, {0, 0}, {false, false}, true},   // the first iteration evaluates everything
        {5, {0, 0}, {false, false}, false},            // no claims at all
        {5, {3, 4}, {true, true}, true},               // a particle moved in the previous iteration
        {5, {3, 5}, {true, false}, false},             // the fresh stamp is not linked
        {5, {3, 2}, {true, true}, false},              // older than the previous iteration
        {0, {0xFFFFFFFEu, 7}, {true, true}, false},    // word 0: the bound wraps to the largest stamp
        {0, {0xFFFFFFFFu, 0}, {true, false}, true},
    };
    for (const SCase& c : cases)
    {
        SPhContactRecord* claims[4] = {nullptr, nullptr, nullptr, nullptr};
        for (u32 k = 0; k < 2; ++k)
        {
            records[k].stamp = c.stamps[k];
            claims[k + 1] = c.linked[k] ? &records[k] : nullptr;
        }
        EXPECT_EQ(PhContactNeedsEvaluation(claims, c.word), c.evaluated) << c.word << " " << c.stamps[0];
    }
}
} // namespace
} // namespace NZyrEngine
