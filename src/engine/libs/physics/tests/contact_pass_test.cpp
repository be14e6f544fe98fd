/*
 * Drives a physics zone's contact pass by hand and checks which contact, collision and separated
 * events reach the subscribers. The fixture builds one world with one zone and two bodies, and
 * hangs a counter on each of three event keys. Each test then calls Pass repeatedly; one call
 * stands for one frame, and contact state carries over from one call to the next. Both bodies
 * report, so one event on the pair normally counts twice, once per side.
 */
#include "physics/event_db.h"
#include "physics/event_records.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
// Counts the deliveries of one event key.
struct SCounter
{
    int calls = 0;
    static int Call(void** context, const void*)
    {
        // The context arrives as a pointer to the stored pointer, hence the extra dereference
        // before the cast.
        ++static_cast<SCounter*>(*context)->calls;
        return 0;
    }
};

// Two moving bodies that report against moving partners, touched by hand through contact observations.
class CContactPassTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
        world->CreateZone(&slot);
        ASSERT_EQ(Zone()->Init(4.0f, 2.0f, GetCurrentAllocator()), kOk);
        a = Zone()->CreateBody();
        b = Zone()->CreateBody();
        for (u32 index : {a, b})
        {
            CPhBody* body = Zone()->bodies.At(index);
            body->thirdFlags = CPhBody::kThirdReportMoving;
            // The tests choose speeds around this threshold: 0.1 and 0.5 stay below it, 5.0 is a
            // strike.
            body->collisionThreshold = 1.0f;
            body->eventCooldownUs = 100000;
        }
        ASSERT_NE(GetOrCreateEventDatabase<SPhCollisionEventRecord>(world), nullptr);
        ASSERT_NE(GetOrCreateEventDatabase<SPhSeparatedEventRecord>(world), nullptr);
        Subscribe(SPhCollisionEventRecord::kTypeSymbol, "contact", &contact);
        Subscribe(SPhCollisionEventRecord::kTypeSymbol, "collision", &collision);
        Subscribe(SPhSeparatedEventRecord::kTypeSymbol, "separated", &separated);
        // Each pass counts as 40 ms, so the 100 ms cooldown spans two passes and has run out by
        // the third.
        Zone()->elapsedMicroseconds = 40000;
    }
    void TearDown() override
    {
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }
    void Subscribe(CSymbol64 type, const char* key, SCounter* counter)
    {
        i64 index = -1;
        ASSERT_EQ(SubscribePhysicsEvent(world, type, CSymbol64(CSymbol64::HashString(key)),
                                        SPhEventCallable{counter, &SCounter::Call}, &index),
                  kOk);
    }
    // One contact pass; touching observes the pair approaching at speed (normal along +y from a to b).
    void Pass(bool touching, f32 speed)
    {
        // The stamp moves on before the observation is added, so a touch belongs to the pass that
        // FinishContactPass then closes.
        Zone()->AdvanceFrameStamp();
        if (touching)
            Zone()->AddContactObservation(Zone()->bodies.At(a), Zone()->bodies.At(b), {0, 0, 0}, {0, 1, 0},
                                          {0, -speed, 0}, 1.0f, SPhFeatureRef(), SPhFeatureRef());
        Zone()->FinishContactPass();
        world->RunAfterStepCallbacks();
    }

    CPhWorld* world = nullptr;
    u32 slot = 0;
    u32 a = 0;
    u32 b = 0;
    SCounter contact, collision, separated;
};

TEST_F(CContactPassTest, SlowFirstTouchRaisesOnlyContactPerSide)
{
    Pass(true, 0.5f);
    EXPECT_EQ(contact.calls, 2);
    EXPECT_EQ(collision.calls, 0);
    // Still touching slowly: nothing more.
    Pass(true, 0.5f);
    EXPECT_EQ(contact.calls, 2);
    EXPECT_EQ(collision.calls, 0);
}

TEST_F(CContactPassTest, StrikesWithinTheCooldownRaiseOneCollision)
{
    Pass(true, 5.0f);
    Pass(true, 5.0f);
    // The second strike comes 40 ms after the first, inside the cooldown, so the count stays at
    // one per side.
    EXPECT_EQ(collision.calls, 2);
    EXPECT_EQ(contact.calls, 2);
    // Separated, cooldown run out (three 40 ms passes past 100 ms), then struck again.
    Pass(false, 0.0f);
    Pass(false, 0.0f);
    Pass(false, 0.0f);
    Pass(true, 5.0f);
    EXPECT_EQ(collision.calls, 4);
}

TEST_F(CContactPassTest, UntouchedContactSeparatesOnceThenGoes)
{
    Pass(true, 0.5f);
    Pass(false, 0.0f);
    EXPECT_EQ(separated.calls, 2);
    Pass(false, 0.0f);
    EXPECT_EQ(separated.calls, 2);
    // The used count can include slots whose contact is gone; those carry kPhNoIndex as their self
    // index and are not counted.
    u32 live = 0;
    for (u32 i = 0; i < Zone()->contacts.GetUsedCount(); ++i)
        live += Zone()->contacts.At(i)->self.index != kPhNoIndex ? 1 : 0;
    EXPECT_EQ(live, 0u);
}

TEST_F(CContactPassTest, EveryFrameReporterRaisesCollisionWhileTouching)
{
    // Or-ing the flag in keeps kThirdReportMoving from SetUp. Side a then reports on all three
    // passes, although they lie only 40 ms apart.
    Zone()->bodies.At(a)->thirdFlags |= CPhBody::kThirdReportEveryFrame;
    for (int k = 0; k < 3; ++k)
        Pass(true, 0.1f);
    // Side a every frame; side b only never (slow, no strike).
    EXPECT_EQ(collision.calls, 3);
}

TEST_F(CContactPassTest, FrameStampSkipsZero)
{
    // Adding one to the largest 32-bit value wraps to 0, which the stamp must step over to 1.
    Zone()->stampWords[1] = 0xFFFFFFFFu;
    Zone()->AdvanceFrameStamp();
    EXPECT_EQ(Zone()->stampWords[1], 1u);
    Zone()->AdvanceFrameStamp();
    EXPECT_EQ(Zone()->stampWords[1], 2u);
}
} // namespace
