/*
 * Checks how the player queues and casts acoustic rays, against a level with a single wall across
 * x = 5. A test fills a request and queues it, then has it served by Update or directly by
 * ProcessRayQueue. Results arrive on the emitter the request refers to and, if one is set, through
 * a callback. Other tests call CastRay directly, with no level present and with a moved one.
 */
#include "audio_test_support.h"

#include "nodes/level_node.h"

using namespace NZyrEngine;

namespace
{
class SoundRaysTest : public CAudioTest
{
protected:
    void SetUp() override
    {
        CAudioTest::SetUp();
        // Set before the level is added, so the source can already answer for it.
        SetSoundLevelSource(&m_source);
        m_level = NewPresence<CLevel>();
        // A wall across x = 5 (y, z in [-10, 10]) of material 3.
        m_source.levels[m_level].triangles = {
            {{5, -10, -10}, {5, 10, -10}, {5, 10, 10}, 3},
            {{5, -10, -10}, {5, 10, 10}, {5, -10, 10}, 3},
        };
        m_player->AddLevel(m_level);
        m_emitter = TakeEmitter();
        // Requests carry a pointer to this reference, so it lives in the fixture, where it
        // outlasts every queue entry.
        m_ref.emitter = m_emitter;
        m_ref.valid = 1;
    }
    void TearDown() override
    {
        // The level leaves the player before it is destroyed, and the source stays current until
        // both are done.
        m_player->RemoveLevel(m_level);
        DestroyPresence(m_level);
        SetSoundLevelSource(nullptr);
        CAudioTest::TearDown();
    }

    // Builds two rays, each starting at one end and pointing at the other.
    SRayRequest Occlusion(CVector3 a, CVector3 b)
    {
        SRayRequest request;
        request.kind = SRayRequest::kKindOcclusion;
        // Unit direction, so hit distances are in world units. The points must differ, or the
        // length would be 0.
        const CVector3 d = (b - a) * (1.0f / Length(b - a));
        request.rays[0] = {a, d};
        request.rays[1] = {b, -d};
        request.emitterRef = &m_ref;
        request.active = 1;
        return request;
    }

    CFakeLevelSource m_source;
    CLevel* m_level = nullptr;
    CRecordingEmitter* m_emitter = nullptr;
    SRayEmitterRef m_ref;
};

struct SCallbackLog
{
    int calls = 0;
    SRayRequest last;
};
// Copies the request, so its results can be read after it has left the queue.
void NoteRequest(void* user, SRayRequest* request)
{
    auto* log = static_cast<SCallbackLog*>(user);
    ++log->calls;
    log->last = *request;
}

TEST_F(SoundRaysTest, NormalQueueServesOneRequestAFrame)
{
    // Both rays cross the wall (unit directions, distance 10 apart): blocked both ways.
    const SRayRequest blocked = Occlusion({0, 0, 0}, {10, 0, 0});
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->NormalRayQueue(), blocked));
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->NormalRayQueue(), blocked));
    // The budget is one request a frame, so two equal requests take two updates: the count goes 2,
    // 1, 0.
    ASSERT_EQ(m_player->Update(0.016f), kOk);
    EXPECT_EQ(m_player->NormalRayQueue().count, 1u);
    EXPECT_EQ(m_emitter->GetOcclusion(), 1.0f);
    ASSERT_EQ(m_player->Update(0.016f), kOk);
    EXPECT_EQ(m_player->NormalRayQueue().count, 0u);

    // While the priority queue casts, the normal queue only drops the inactive requests at its front.
    SRayRequest inactive = blocked;
    inactive.active = 0;
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->NormalRayQueue(), inactive));
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->NormalRayQueue(), blocked));
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->PriorityRayQueue(), blocked));
    // The normal queue holds an inactive request and then an active one. The inactive one is
    // dropped, the active one waits because the priority queue has cast, and one is left.
    ASSERT_EQ(m_player->Update(0.016f), kOk);
    EXPECT_EQ(m_player->PriorityRayQueue().count, 0u);
    EXPECT_EQ(m_player->NormalRayQueue().count, 1u);
}

TEST_F(SoundRaysTest, OcclusionNeedsBothDirectionsBlocked)
{
    struct SCase
    {
        CVector3 a, b;
        u64 rays;
        f32 occlusion;
    };
    const SCase cases[] = {
        // B stands short of the wall: the ray from A misses within the distance, one ray.
        {{0, 0, 0}, {4, 0, 0}, 1, 0.0f},
        // The wall stands between A and B: both rays hit.
        {{0, 0, 0}, {10, 0, 0}, 2, 1.0f},
    };
    for (const SCase& c : cases)
    {
        SRayRequest request = Occlusion(c.a, c.b);
        // Starts at 0.5, which is neither expected result, so a stale value cannot pass.
        m_emitter->SetObstructionOcclusion(0.0f, 0.5f);
        ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->PriorityRayQueue(), request));
        // The result is the number of rays cast; ~0ull puts no practical limit on the work.
        EXPECT_EQ(m_player->ProcessRayQueue(&m_player->PriorityRayQueue(), ~0ull), c.rays);
        EXPECT_EQ(m_emitter->GetOcclusion(), c.occlusion);
    }
    // A hits the wall; B's ray points away from it.
    SRayRequest oneWay = Occlusion({0, 0, 0}, {10, 0, 0});
    // The first ray still hits the wall, so the second is cast too; it finds nothing, and one
    // blocked direction alone leaves the occlusion at 0.
    oneWay.rays[1].direction = {1, 0, 0};
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->PriorityRayQueue(), oneWay));
    EXPECT_EQ(m_player->ProcessRayQueue(&m_player->PriorityRayQueue(), ~0ull), 2u);
    EXPECT_EQ(m_emitter->GetOcclusion(), 0.0f);
}

TEST_F(SoundRaysTest, SurfaceProbeTakesTheNearestSurfaceSwitch)
{
    // The wall is of material 3; paired with selector 1 it gives the switch the probe has to set.
    m_source.properties[{3, 1}] = SVolumeSwitch{0xAB, 0xCD};
    SRayRequest probe;
    probe.kind = SRayRequest::kKindSurfaceProbe;
    probe.rayCount = 3;
    // Ray 0 points away and misses, ray 1 meets the wall at distance 5, and ray 2 starts at x = 4
    // and meets it at distance 1, so ray 2 is the nearest.
    probe.rays[0] = {{0, 0, 0}, {-1, 0, 0}};
    probe.rays[1] = {{0, 0, 0}, {1, 0, 0}};
    probe.rays[2] = {{4, 0, 0}, {1, 0, 0}};
    probe.maxDistance = 50.0f;
    probe.propertySelector = 1;
    probe.emitterRef = &m_ref;
    probe.active = 1;
    probe.eventId = 33;
    SCallbackLog log;
    probe.callback = &NoteRequest;
    probe.userData = &log;
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->PriorityRayQueue(), probe));
    EXPECT_EQ(m_player->ProcessRayQueue(&m_player->PriorityRayQueue(), ~0ull), 3u);
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.last.hitRay, 2u);
    EXPECT_FLOAT_EQ(log.last.nearestHit.distance, 1.0f);
    EXPECT_EQ(log.last.hitLevel, m_level);
    ASSERT_EQ(m_emitter->switchCalls.size(), 2u);
    EXPECT_EQ(m_emitter->switchCalls.back().group, 0xABu);
    // The request's event is started on the emitter once the probe is done.
    EXPECT_TRUE(m_emitter->IsEventActive(33));
}

TEST_F(SoundRaysTest, OtherKindsCastNothingButStillComplete)
{
    SRayRequest request;
    request.kind = 2;
    request.emitterRef = &m_ref;
    request.active = 1;
    request.eventId = 44;
    SCallbackLog log;
    request.callback = &NoteRequest;
    request.userData = &log;
    ASSERT_TRUE(CSoundPlayer::QueueRayRequest(&m_player->NormalRayQueue(), request));
    // Set to 0 so that only casts made by this call are counted.
    m_source.casts = 0;
    EXPECT_EQ(m_player->ProcessRayQueue(&m_player->NormalRayQueue(), 1), 0u);
    EXPECT_EQ(m_source.casts, 0);
    // The request is still finished in full: the callback runs, the event starts and the queue is
    // empty afterwards.
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(m_emitter->IsEventActive(44));
    EXPECT_EQ(m_player->NormalRayQueue().count, 0u);
}

TEST_F(SoundRaysTest, WithNoLevelNothingIsHit)
{
    m_player->RemoveLevel(m_level);
    SAcousticHit hit = SAcousticHit::Fresh();
    SPresenceHandle handle;
    CLevel* level = nullptr;
    EXPECT_FALSE(m_player->CastRay(SAcousticRay{{0, 0, 0}, {1, 0, 0}}, &hit, &handle, &level, 100.0f));
    // A miss leaves the fresh record invalid.
    EXPECT_FALSE(hit.IsValid());
    // Put back because TearDown removes the level again.
    m_player->AddLevel(m_level);
}

TEST_F(SoundRaysTest, RaysAreCastInTheLevelsSpace)
{
    // The level moved by +10 on x: its wall stands at x = 15 in the world.
    m_level->SetPosition(CVector3{10, 0, 0});
    SAcousticHit hit;
    SPresenceHandle handle;
    CLevel* level = nullptr;
    ASSERT_TRUE(m_player->CastRay(SAcousticRay{{0, 0, 0}, {1, 0, 0}}, &hit, &handle, &level, 100.0f));
    // In the level's space the ray starts at x = -10 and the wall is at x = 5, which gives 15.
    // Without the conversion the result would be 5.
    EXPECT_FLOAT_EQ(hit.distance, 15.0f);
    EXPECT_EQ(level, m_level);
}
} // namespace
